// Errors and UTF-16 conversion shared by the Win32 backend (util_windows.h).
#include <climits>
#include <string>

#include "platform_windows/util_windows.h"

namespace kb::win {

// The kinds of error the core tells apart. Parallel by design to errnoKind in
// platform_posix/util_posix.cpp: the same kinds from the other system's codes.
StatusCode windowsErrorKind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return StatusCode::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case WSAEADDRINUSE:
      return StatusCode::already_exists;
    case WAIT_TIMEOUT:
    case WSAETIMEDOUT:
      return StatusCode::deadline_exceeded;
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case ERROR_BROKEN_PIPE:
      return StatusCode::unavailable;
    default:
      return StatusCode::unknown;
  }
}

Status windowsError(std::string_view context, DWORD code) {
  std::string message(context);
  message += ": ";
  message += systemMessage(code);
  return Status::Error(windowsErrorKind(code), std::move(message));
}

Result<std::wstring> wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
    return Status::Error(StatusCode::invalid_argument, "text too long for a system call");
  }
  const int inSize = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inSize, nullptr, 0);
  if (n <= 0) return Status::Error(StatusCode::invalid_argument, "text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inSize, out.data(), n);
  if (n <= 0) return Status::Error(StatusCode::invalid_argument, "text is not valid UTF-8");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kb::win
