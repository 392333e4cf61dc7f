// The Win32 objects behind a tray made by createTray(), for the tests of this folder: they read
// the real menu (GetMenuItemInfoW) and send the tray window messages. Test programs only.
#pragma once

#include <windows.h>

#include "platform/tray.h"
#include "platform_windows/tray_windows_internal.h"

namespace kb::platform {

struct TrayWindowsAccess {
  static HWND window(const WindowsTray& tray) { return tray.window_; }
  // The menu that attachMenu() built; read it once attachMenu() has returned on the tray thread.
  static HMENU menu(const WindowsTray& tray) { return tray.popup_.get(); }
};

}  // namespace kb::platform

namespace kb::win {

struct TrayHandles {
  HWND window = nullptr;  // the hidden top-level window, owned by the tray thread
  HMENU menu = nullptr;   // the popup menu built from the attached Menu, or nullptr
};

// The handles of a tray made by createTray(); empty handles for any other Tray.
inline TrayHandles trayHandles(const platform::Tray& tray) {
  const auto* windows = dynamic_cast<const platform::WindowsTray*>(&tray);
  if (windows == nullptr) return {};
  return {platform::TrayWindowsAccess::window(*windows),
          platform::TrayWindowsAccess::menu(*windows)};
}

}  // namespace kb::win
