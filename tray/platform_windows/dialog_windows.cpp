// The fatal-error dialog: a modal message box with an OK button and the error icon.
#include <climits>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// MessageBoxW from user32.dll, bound on first use; nullptr when it can't be had. The module
// stays loaded for the life of the process.
MessageBoxWFn messageBoxW() {
  static std::once_flag once;
  static MessageBoxWFn fn = nullptr;
  std::call_once(once, [] {
    HMODULE user32 = ::LoadLibraryW(L"user32.dll");
    if (user32 != nullptr) {
      fn = reinterpret_cast<MessageBoxWFn>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "MessageBoxW")));
    }
  });
  return fn;
}

// UTF-8 to UTF-16 with the NUL terminator that the call needs; invalid sequences become
// U+FFFD so that a message about a badly encoded path still reaches the user.
std::wstring dialogText(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

void showFatalError(const std::string& title, const std::string& message) {
  // A NUL inside a text would cut it short in the dialog: such texts show nothing at all.
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) return;
  if (title.size() > INT_MAX / 2 || message.size() > INT_MAX / 2) return;
  const std::wstring wideTitle = dialogText(title);
  const std::wstring wideMessage = dialogText(message);
  MessageBoxWFn show = messageBoxW();
  if (show == nullptr) return;
  constexpr UINT kStyle = MB_OK | MB_ICONERROR;  // 16
  static_assert(kStyle == 16);
  show(nullptr, wideMessage.c_str(), wideTitle.c_str(), kStyle);
}

}  // namespace kb::platform
