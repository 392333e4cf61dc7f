// Opening the library in the user's browser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kb {

// "http://127.0.0.1:<port>".
std::string localLibraryUrl(std::int64_t port);
// True only for an http URL (scheme in any case) whose host is exactly 127.0.0.1, with or
// without a port; path, query and fragment are not looked at.
bool validLocalUrl(std::string_view url);
// Opens the URL in the default browser; refuses anything but the local library with
// "refusing non-local URL". Returns once the launcher process exists.
Status openBrowser(const std::string& url);

}  // namespace kb
