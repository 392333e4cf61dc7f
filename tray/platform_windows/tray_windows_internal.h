// Test access to the Win32 objects behind a tray made by createTray(), so that tests can read
// the real menu (GetMenuItemInfoW) and send the tray window messages. Included only by files of
// this folder.
#pragma once

#include <windows.h>

#include "platform/tray.h"

namespace kb::win {

// The window class of the tray's hidden top-level window.
inline constexpr wchar_t kTrayWindowClass[] = L"KestrelbayTrayWindow";
// The message through which the shell reports events on the icon (NOTIFYICON_VERSION_4 form:
// the event in LOWORD(lParam), the anchor point in wParam).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// Menu entry i (0-based, in the order of Menu::items()) has the command id kFirstMenuCommand + i.
inline constexpr UINT kFirstMenuCommand = 100;

struct TrayHandles {
  HWND window = nullptr;  // the hidden top-level window, owned by the tray thread
  HMENU menu = nullptr;   // the popup menu built from the attached Menu, or nullptr
};

// The handles of a tray made by createTray(); empty handles for any other Tray.
TrayHandles trayHandles(const platform::Tray& tray);

}  // namespace kb::win
