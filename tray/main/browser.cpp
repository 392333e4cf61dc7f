/*
 * Builds the library's loopback address and passes a URL to the platform's opener once
 * validLocalUrl has accepted it.
 */
#include "main/browser.h"

#include "base/http_status.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "updater/url.h"

namespace kb {

std::string localLibraryUrl(std::int64_t port) { return loopbackUrl(port); }

bool validLocalUrl(std::string_view text) {
  const auto url = updater::parseUrl(text);
  if (!url.ok() || !equalsIgnoreCase(url->scheme, "http")) return false;
  // The host is compared as text, so "localhost" is refused.
  return url->hostName() == "127.0.0.1";
}

Status openBrowser(const std::string& url) {
  if (!validLocalUrl(url)) return Status::Error("refusing non-local URL");
  return platform::openUrl(url);
}

}  // namespace kb
