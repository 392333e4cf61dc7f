// The Win32 objects behind a tray made by createTray(), for the tests of this folder: they read
// the real menu (GetMenuItemInfoW) and send the tray window messages. Test programs only.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>

#include "platform/tray.h"
#include "platform_windows/tray_windows_internal.h"

namespace kb::platform {

struct TrayWindowsAccess {
  static HWND window(const WindowsTray& tray) { return tray.window_; }
  // The menu that attachMenu() built; read it once attachMenu() has returned on the tray thread.
  static HMENU menu(const WindowsTray& tray) { return tray.popup_.get(); }
  // A copy of what the tray last passed to Shell_NotifyIconW for a balloon, or none.
  static std::optional<NOTIFYICONDATAW> lastBalloon(WindowsTray& tray) {
    std::lock_guard lock(tray.mu_);
    return tray.lastBalloon_;
  }
  // Makes the tray read icon events in the form of shells without NOTIFYICON_VERSION_4 (the
  // mouse message in lParam).
  static void useOlderEventForm(WindowsTray& tray) { tray.version4_.store(false); }
};

}  // namespace kb::platform

namespace kb::win {

struct TrayHandles {
  HWND window = nullptr;  // the hidden top-level window, owned by the tray thread
  HMENU menu = nullptr;   // the popup menu built from the attached Menu, or nullptr
};

// What a tray made by createTray() last passed to the shell for a balloon; none for any other
// Tray, or before a balloon was passed.
inline std::optional<NOTIFYICONDATAW> lastBalloon(platform::Tray& tray) {
  auto* windows = dynamic_cast<platform::WindowsTray*>(&tray);
  if (windows == nullptr) return std::nullopt;
  return platform::TrayWindowsAccess::lastBalloon(*windows);
}

// See TrayWindowsAccess::useOlderEventForm; nothing for any other Tray.
inline void useOlderEventForm(platform::Tray& tray) {
  if (auto* windows = dynamic_cast<platform::WindowsTray*>(&tray)) {
    platform::TrayWindowsAccess::useOlderEventForm(*windows);
  }
}

// The side of the icon's image, in pixels, or 0.
inline int iconWidth(HICON icon) {
  ICONINFO info{};
  if (icon == nullptr || !::GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap);
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// The handles of a tray made by createTray(); empty handles for any other Tray.
inline TrayHandles trayHandles(const platform::Tray& tray) {
  const auto* windows = dynamic_cast<const platform::WindowsTray*>(&tray);
  if (windows == nullptr) return {};
  return {platform::TrayWindowsAccess::window(*windows),
          platform::TrayWindowsAccess::menu(*windows)};
}

}  // namespace kb::win
