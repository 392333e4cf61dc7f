// The Win32 tray of createTray() (tray_windows.cpp): the window class and messages it uses and
// the class itself. Included only by files of this folder.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/menu.h"
#include "platform/tray.h"
#include "platform_windows/util_windows.h"

namespace kb::win {

// The window class of the tray's hidden top-level window.
inline constexpr wchar_t kTrayWindowClass[] = L"KestrelbayTrayWindow";
// The message through which the shell reports events on the icon (NOTIFYICON_VERSION_4 form:
// the event in LOWORD(lParam), the anchor point in wParam).
inline constexpr UINT kTrayCallbackMessage = WM_APP + 1;
// Menu entry i (0-based, in the order of Menu::items()) has the command id kFirstMenuCommand + i.
inline constexpr UINT kFirstMenuCommand = 100;

}  // namespace kb::win

namespace kb::platform {

// The shell's notification-area call, through which every change of the icon goes:
// Shell_NotifyIconW, or in a test program one that also records what the shell was given.
using ShellNotifyIcon = BOOL(WINAPI*)(DWORD message, NOTIFYICONDATAW* data);

// A Shell_NotifyIconW icon (NOTIFYICON_VERSION_4) owned by a hidden top-level window of the tray
// thread, with a popup menu built from the platform Menu model.
class WindowsTray final : public Tray {
 public:
  explicit WindowsTray(ShellNotifyIcon shell = &::Shell_NotifyIconW) : shell_(shell) {}
  ~WindowsTray() override;

  Status create();

  Status setIcon(const std::vector<std::uint8_t>& png) override;
  Status setTooltip(const std::string& text) override;
  Status attachMenu(std::shared_ptr<Menu> menu) override;
  Status show() override;
  Status run() override;
  void destroy() override;
  void setSessionEndHandler(std::function<void()> handler) override;
  void setActivateHandler(std::function<void()> handler) override;
  void notify(TrayNotification notification) override;

  // What the menu's change listener needs; it may be called after the tray is gone.
  struct ListenerTarget;
  // The state of one menu entry as last written to the HMENU.
  struct ShownEntry {
    std::wstring label;
    bool checked = false;
    bool disabled = false;
  };

 private:
  // Reads the window and the menu in the tests of this folder
  // (tests/support/platform_windows/tray_windows_testing.h).
  friend struct TrayWindowsAccess;

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT message, WPARAM wp, LPARAM lp);
  void onDestroyRequest();
  void onSessionEnd();
  void onWindowDestroyed();
  void onTaskbarCreated();
  void onIconEvent(WPARAM wp, LPARAM lp);
  void onActivate();
  void onBalloonClick();
  void showNotification();
  void openMenu(int x, int y);
  void runCommand(UINT id);
  void syncMenu();
  void refreshOpenMenu();
  void reloadIcon();
  // The program's icon for a balloon, and whether it is the large one (NIIF_LARGE_ICON).
  HICON balloonIcon(bool& large);
  bool onTrayThread() const { return ::GetCurrentThreadId() == thread_; }

  // Shell_NotifyIconW with the current icon and tooltip; call with mu_ held.
  NOTIFYICONDATAW iconData(UINT flags) const;
  bool addIconLocked();
  // Marks the tray destroyed and takes the icon off the shell at once. Under mu_.
  void removeIconLocked();
  void modifyIconLocked(UINT flags);

  const ShellNotifyIcon shell_;
  HWND window_ = nullptr;
  DWORD thread_ = 0;
  UINT taskbarCreated_ = 0;
  std::shared_ptr<ListenerTarget> listenerTarget_;

  std::mutex mu_;  // guards the fields below and every call of shell_
  std::wstring tooltip_ = L"Kestrelbay";
  HICON shownIcon_ = nullptr;  // pngIcon_ or appIcon_, whichever is shown
  bool wantShown_ = false;     // show() was called
  bool iconAdded_ = false;     // the shell holds our icon
  bool destroyed_ = false;     // destroy() was called
  std::function<void()> sessionEnd_;
  std::function<void()> activate_;
  // The notification that notify() hands to the tray thread (kNotifyMessage), in UTF-16.
  struct PendingNotification {
    std::wstring title;
    std::wstring text;
    std::function<void()> onShown;
    std::function<void()> onClicked;
  };
  std::optional<PendingNotification> pending_;

  // Tray thread only.
  win::ScopedIcon pngIcon_;
  win::ScopedIcon appIcon_;
  win::ScopedIcon balloonIcon_;           // the application icon at the large size, once loaded
  std::function<void()> balloonClicked_;  // onClicked of the balloon shown last
  std::shared_ptr<Menu> menu_;
  std::vector<ShownEntry> shownEntries_;  // what popup_ shows, entry by entry
  win::ScopedMenu popup_;                 // built from menu_; none before attachMenu()
  bool menuOpen_ = false;
  std::atomic<bool> version4_{false};  // the shell speaks NOTIFYICON_VERSION_4
  DWORD lastButtonTick_ = 0;           // when the icon last reported a left-button event
  bool buttonSeen_ = false;
  bool windowGone_ = false;
};

}  // namespace kb::platform
