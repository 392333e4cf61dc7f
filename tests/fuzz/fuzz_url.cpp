// Fuzz target "url": the address parser and the two rules built on it, the local-browser rule
// (validLocalUrl) and the release-address rule (acceptableInstallerAddress). What the parser
// accepts is put back together from its parts: that gives the input again, and parses again to
// the same parts. What either rule accepts parses, and the local library's addresses are
// acceptable release addresses too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "main/browser.h"
#include "updater/manifest.h"
#include "updater/url.h"

namespace {

using kb::updater::Url;

std::string compose(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.hasAuthority) {
    out += "//";
    if (url.userinfo) out += *url.userinfo + "@";
    out += url.host;
    if (url.port) out += ":" + *url.port;
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.userinfo == b.userinfo &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment && a.hostName() == b.hostName();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kb::updater::parseUrl(text);
  if (parsed.ok()) {
    // Nothing is decoded or normalised: the parts hold every byte, in order.
    const std::string again = compose(*parsed);
    FUZZ_CHECK(again == text);
    const auto reparsed = kb::updater::parseUrl(again);
    FUZZ_CHECK(reparsed.ok());
    FUZZ_CHECK(sameParts(*parsed, *reparsed));
    // An IP literal keeps its brackets in the host and loses them in the host name.
    if (!parsed->host.empty() && parsed->host.front() == '[') {
      FUZZ_CHECK(parsed->hostName().size() + 2 == parsed->host.size());
    } else {
      FUZZ_CHECK(parsed->hostName() == parsed->host);
    }
    if (!parsed->hasAuthority) {
      FUZZ_CHECK(parsed->host.empty() && !parsed->userinfo && !parsed->port);
    }
  } else {
    FUZZ_CHECK(parsed.message().rfind("invalid URL: ", 0) == 0);
  }

  const bool local = kb::validLocalUrl(text);
  const bool release = kb::updater::acceptableInstallerAddress(text);
  if (local || release) FUZZ_CHECK(parsed.ok());
  if (local) FUZZ_CHECK(release);
  if (local) FUZZ_CHECK(kb::validLocalUrl(compose(*parsed)));
  if (release) FUZZ_CHECK(kb::updater::acceptableInstallerAddress(compose(*parsed)));
  return 0;
}
