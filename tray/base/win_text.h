// UTF-8 <-> UTF-16 and the system's error texts, for code that calls Win32 directly: the Windows
// backend and the test fixtures' own programs, which link nothing else of the program. Header
// only, Windows only; needs nothing but the system's headers.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <climits>
#include <string>
#include <string_view>

namespace kb::win {

// UTF-16 for text that is only shown or handed on as it is: invalid UTF-8 becomes U+FFFD; too
// long a text gives "".
inline std::wstring wideLenient(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX / 2)) return std::wstring();
  const int inSize = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inSize, out.data(), n);
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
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

// The system's message for an error code, without the trailing line end and full stop; modules
// with message tables of their own (WinHTTP) are asked too when loaded. "error <code>" when
// there is none.
inline std::string systemMessage(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the new buffer's address.
  const auto format = [code](DWORD source, HMODULE module, std::wstring& text) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                         module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (buffer != nullptr) {
      if (n > 0) text.assign(buffer, n);
      ::LocalFree(buffer);
    }
    return !text.empty();
  };
  std::wstring text;
  if (!format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, text)) {
    if (HMODULE module = ::GetModuleHandleW(L"winhttp.dll")) {
      format(FORMAT_MESSAGE_FROM_HMODULE, module, text);
    }
  }
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

}  // namespace kb::win

#endif  // _WIN32
