// Errors and UTF-16 conversion shared by the Win32 backend.
#include <algorithm>
#include <climits>
#include <string>

#include "platform_windows/win_util.h"

namespace kb::win {

namespace {

// FormatMessageW with a buffer the system allocates into `text`; gives the length written.
DWORD formatMessage(DWORD flags, HMODULE module, DWORD code, ScopedLocalMemory& text) {
  flags |= FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the new buffer's address.
  const DWORD n =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(text.put()), 0, nullptr);
  return text ? n : 0;
}

}  // namespace

std::string systemMessage(DWORD code) {
  ScopedLocalMemory buffer;
  DWORD n = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, buffer);
  if (n == 0) {
    // WinHTTP and a few other modules keep their texts in their own message tables.
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) n = formatMessage(FORMAT_MESSAGE_FROM_HMODULE, module, code, buffer);
  }
  if (n == 0) return "error " + std::to_string(code);
  std::wstring text(static_cast<const wchar_t*>(buffer.get()), n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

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
    return Status::Error("text too long for a system call");
  }
  const int inSize = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inSize, nullptr, 0);
  if (n <= 0) return Status::Error("text is not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), inSize, out.data(), n);
  if (n <= 0) return Status::Error("text is not valid UTF-8");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::wstring wideLenient(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX / 2)) return std::wstring();
  const int inSize = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, out.data(), n);
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  const int inSize = static_cast<int>(utf16.size());
  // Without WC_ERR_INVALID_CHARS, unpaired surrogates become U+FFFD.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inSize, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inSize, out.data(), n, nullptr, nullptr);
  if (n <= 0) return std::string();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kb::win
