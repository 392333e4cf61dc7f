// The fatal-error dialog: a modal message box with an OK button and the error icon.
#include <climits>
#include <mutex>
#include <string>

#include "platform/desktop.h"
#include "platform_windows/util_windows.h"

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

}  // namespace

void showFatalError(const std::string& title, const std::string& message) {
  // A NUL inside a text would cut it short in the dialog: such texts show nothing at all.
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) return;
  if (title.size() > INT_MAX / 2 || message.size() > INT_MAX / 2) return;
  // Invalid UTF-8 shows as U+FFFD, so that a message about a badly encoded path still arrives.
  const std::wstring wideTitle = win::wideLenient(title);
  const std::wstring wideMessage = win::wideLenient(message);
  MessageBoxWFn show = messageBoxW();
  if (show == nullptr) return;
  constexpr UINT kStyle = MB_OK | MB_ICONERROR;  // 16
  static_assert(kStyle == 16);
  show(nullptr, wideMessage.c_str(), wideTitle.c_str(), kStyle);
}

}  // namespace kb::platform
