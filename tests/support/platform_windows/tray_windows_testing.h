// The Win32 objects behind a tray made by createTray(), for the tests of this folder: they read
// the real menu (GetMenuItemInfoW) and send the tray window messages; and a tray whose calls of
// the shell are recorded, so that they see what a balloon passed to it. Test programs only.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/tray.h"
#include "platform_windows/tray_windows_internal.h"

namespace kb::platform {

struct TrayWindowsAccess {
  static HWND window(const WindowsTray& tray) { return tray.window_; }
  // The menu that attachMenu() built; read it once attachMenu() has returned on the tray thread.
  static HMENU menu(const WindowsTray& tray) { return tray.popup_.get(); }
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

// What the trays of createRecordingTray() last passed to the shell for a balloon, by their
// window.
struct BalloonRecord {
  std::mutex mu;
  std::map<HWND, NOTIFYICONDATAW> last;  // guarded by mu
};
inline BalloonRecord& balloonRecord() {
  static BalloonRecord record;
  return record;
}

// Shell_NotifyIconW, noting a copy of each balloon (a change with NIF_INFO) before it goes.
inline BOOL WINAPI recordingShellNotifyIcon(DWORD message, NOTIFYICONDATAW* data) {
  if (message == NIM_MODIFY && (data->uFlags & NIF_INFO) != 0) {
    std::lock_guard lock(balloonRecord().mu);
    balloonRecord().last[data->hWnd] = *data;
  }
  return ::Shell_NotifyIconW(message, data);
}

// The tray of createTray(), with its calls of the shell recorded for lastBalloon().
inline Result<std::unique_ptr<platform::Tray>> createRecordingTray() {
  auto tray = std::make_unique<platform::WindowsTray>(&recordingShellNotifyIcon);
  if (Status s = tray->create(); !s) return s;
  std::lock_guard lock(balloonRecord().mu);
  // The window handle of a tray gone before may come again.
  balloonRecord().last.erase(platform::TrayWindowsAccess::window(*tray));
  return std::unique_ptr<platform::Tray>(std::move(tray));
}

// What a tray made by createRecordingTray() last passed to the shell for a balloon; none for
// any other Tray, or before a balloon was passed.
inline std::optional<NOTIFYICONDATAW> lastBalloon(platform::Tray& tray) {
  auto* windows = dynamic_cast<platform::WindowsTray*>(&tray);
  if (windows == nullptr) return std::nullopt;
  std::lock_guard lock(balloonRecord().mu);
  const auto found = balloonRecord().last.find(platform::TrayWindowsAccess::window(*windows));
  if (found == balloonRecord().last.end()) return std::nullopt;
  return found->second;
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
