// The notification-area icon with its tooltip and menu, and its message loop.
// Windows: a Shell_NotifyIcon icon on a hidden top-level window
// (platform_windows/tray_windows.cpp). POSIX: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus when one is reachable (platform_posix/tray_sni_posix.cpp), else a
// headless tray that keeps the menu in memory (platform_posix/tray_posix.cpp); both write each
// tooltip change as a line to standard error and treat SIGINT, SIGTERM and SIGHUP as Quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/menu.h"

namespace kb::platform {

// A notification beside the icon: a balloon of the notification-area icon on Windows, a desktop
// notification (org.freedesktop.Notifications) with a status item.
struct TrayNotification {
  std::string title;
  std::string text;  // one short line under the title
  // A button that does what a click on the notification does, where the system shows such
  // buttons: its label, and its key where the system names actions (desktop notifications);
  // an empty label for none.
  std::string actionLabel;
  std::string actionKey;
  // On the tray thread, once the system has taken the notification to show it. Never when
  // there is no place to show it (a tray without an icon, no notification service), when the
  // system refuses it, or when the tray ends first.
  std::function<void()> onShown;
  // On the tray thread, when the user clicks the notification or its button.
  std::function<void()> onClicked;
};

// Thread contract: create the tray, set it up and run() on one thread (the tray thread); menu
// clicks run there. setTooltip() and destroy() may be called from any thread.
class Tray {
 public:
  virtual ~Tray() = default;
  // Fails with "tray icon: the image is not a PNG file" for bytes without the PNG signature
  // (checkPngImage), or with the system's error when it can't decode the image.
  virtual Status setIcon(const std::vector<std::uint8_t>& png) = 0;
  virtual Status setTooltip(const std::string& text) = 0;
  // Values the entries already hold show at once; later changes show as they are made.
  virtual Status attachMenu(std::shared_ptr<Menu> menu) = 0;
  virtual Status show() = 0;
  // Blocks, dispatching the tray's messages and menu clicks, until destroy(); then returns
  // success. Fails only when the system's message retrieval fails.
  virtual Status run() = 0;
  // Hides the icon at once and makes run() return. Any thread; idempotent. Also what happens
  // when the system asks the program to close (sign-out, shutdown, a close request, a signal).
  virtual void destroy() = 0;
  // Called on the tray thread when the system ends the session (sign-out, shutdown, restart):
  // the program's clean-up must be finished when the handler returns, because the system may
  // end the process right after. run() then returns as after destroy().
  virtual void setSessionEndHandler(std::function<void()> handler) = 0;
  // Called on the tray thread when the user opens the icon itself: a double-click on Windows
  // (a single left click does nothing), the primary click (Activate) of a status item. Set
  // before run().
  virtual void setActivateHandler(std::function<void()> handler) = 0;
  // Shows the notification, in place of one this tray showed before; any thread, returns at
  // once. A tray without an icon shows nothing.
  virtual void notify(TrayNotification notification) = 0;
  // Shows the notification once when, `after` show(), no status area has taken the icon: a
  // status item on a session bus where no status-notifier watcher has registered it by then.
  // A tray whose icon has a place of its own (Windows), or that has no icon, never shows it.
  // Set on the tray thread before run().
  virtual void setUnseenIconNotice(TrayNotification /*notification*/,
                                   std::chrono::milliseconds /*after*/) {}
};

Result<std::unique_ptr<Tray>> createTray();

// The first check of every backend's setIcon (platform/common.cpp): the eight bytes of the PNG
// signature, else "tray icon: the image is not a PNG file".
Status checkPngImage(const std::vector<std::uint8_t>& png);

// Makes close requests that come before the tray loop runs wait for it, instead of ending the
// program before its exit sequence (POSIX: SIGINT, SIGTERM and SIGHUP are blocked, for every
// thread started afterwards too, until a tray loop takes them). Called first in tray mode,
// before any thread starts. Windows: nothing to do (close requests are window messages, which
// wait in the tray window's queue).
void holdCloseRequests();

// A tray without an icon, for when createTray() fails: it keeps the menu, shows nothing, and
// runs until destroy() or until the system asks the program to close (POSIX: SIGINT, SIGTERM,
// SIGHUP; Windows: a console's close, sign-out or shutdown event).
Result<std::unique_ptr<Tray>> createHeadlessTray();

}  // namespace kb::platform
