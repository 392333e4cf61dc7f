// The icon in the notification area and its menu: the nine entries, the status entry and the
// tooltip that follow the server's state, the two settings the menu switches (kept in
// desktop-config.json with the port), and the update entry that the updater labels.
//
// Threads: the constructor, showIcon(), run() and the entries' clicks run on the tray thread
// (the app's main thread). showState(), setUpdateEntry(), announceUpdate(), openBrowserAtLaunch()
// and close() are safe on any thread. The actions given run on the tray thread, from a click.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "main/config.h"
#include "main/installation_markers.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "server/supervisor.h"

namespace kb {

// The status entry's text (and the tooltip's) for a supervisor state.
std::string statusLabel(ServerState state, std::int64_t port);

// What the entries, the icon and its notification do beyond the menu itself.
struct MenuActions {
  // The update entry, and a click on the notification of a ready update: queues an
  // activation, returns at once.
  std::function<void()> update;
  std::function<void()> quit;  // Quit: ends the tray loop; the exit sequence follows
  std::function<void()> open;  // the icon itself opened (a double-click, a primary click)
};

using MakeTray = std::function<Result<std::unique_ptr<platform::Tray>>()>;

class TrayMenu {
 public:
  // Builds the menu from the configuration record: "Kestrelbay stopped", the version, the two
  // settings with their check marks, the update entry ("Check for Updates") and Quit.
  TrayMenu(const DesktopConfig& config, MenuActions actions);
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // Makes the tray with `create` (the app's TrayHooks) with the icon, the tooltip "Kestrelbay"
  // and the menu, and shows it. When the system gives no tray, `fallback` (a tray without an
  // icon) runs instead; when neither can be made, there is no tray loop and false is given.
  // `onSessionEnd` runs on the tray thread when the system ends the session (see
  // platform::Tray::setSessionEndHandler).
  bool showIcon(const MakeTray& create, const MakeTray& fallback,
                std::function<void()> onSessionEnd);
  // The tray loop, until close() or a close request. Returns at once without a tray.
  void run();
  // Makes run() return; any thread, idempotent.
  void close();

  // The status entry and the tooltip show the server's state as it is now: state changes reach
  // this on several threads, possibly out of order, and whichever call comes last shows the
  // latest state.
  void showState(const Supervisor& server);
  // The update entry's label and whether it can be chosen (the updater's setMenu).
  void setUpdateEntry(const std::string& label, bool enabled);
  // Says that the update of `version` is ready to install, in a notification beside the icon,
  // once per version: not when the data directory's update-notice file names it already, nor
  // twice in one run. The file is written once the system has taken the notification; a tray
  // without an icon or without a notification service shows nothing and writes nothing. An
  // announcement made before showIcon() is shown with the icon.
  void announceUpdate(const std::string& version);
  // Says that the installer put `versions.restored` back because `versions.failed` could not
  // start: one notification beside the icon, without a button. On the tray thread, after
  // showIcon(); a tray without an icon (the fallback) shows nothing.
  void showRestoreNotice(const RestoredVersions& versions);
  // A notification shown once when, `after` the icon was shown, no status area has taken it
  // (platform::Tray::setUnseenIconNotice). On the tray thread, after showIcon().
  void setUnseenIconNotice(platform::TrayNotification notice, std::chrono::milliseconds after);
  // Whether the library opens in the browser once the server first runs.
  bool openBrowserAtLaunch() const { return openBrowserAtLaunch_.load(); }

 private:
  void toggleLaunchAtLogin();
  void toggleOpenBrowser();
  void saveConfigRecord();

  const MenuActions actions_;
  const std::int64_t port_;  // the configuration record's port, written back unchanged
  std::atomic<bool> launchAtLogin_;
  std::atomic<bool> openBrowserAtLaunch_;

  const std::shared_ptr<platform::Menu> menu_;
  std::shared_ptr<platform::MenuItem> statusItem_;
  std::shared_ptr<platform::MenuItem> launchAtLoginItem_;
  std::shared_ptr<platform::MenuItem> openBrowserItem_;
  std::shared_ptr<platform::MenuItem> updateItem_;

  std::mutex stateMu_;  // one label at a time on the status entry and the tooltip
  std::mutex noticeMu_;
  std::string noticeAsked_;    // guarded by noticeMu_: the version announced in this run
  std::string noticeWaiting_;  // guarded by noticeMu_: announced before the tray was there
  std::unique_ptr<platform::Tray> owner_;
  bool hasIcon_ = false;  // tray thread: owner_ is the system's tray, not the fallback
  std::atomic<platform::Tray*> tray_{nullptr};  // owner_ once it is set up; read on any thread
};

}  // namespace kb
