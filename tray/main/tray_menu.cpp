/*
 * Builds the tray menu, keeps its status entry, tooltip and settings current, and shows
 * notifications through the tray. The constructor fills the menu without needing a tray;
 * showIcon() then makes one, attaches the menu and publishes it in tray_, and run() stays in its
 * loop until close(). The calls meant for other threads reach the tray through tray_, which is
 * null until the set-up is done, while the tray thread uses owner_. Two locks keep apart the state
 * labels and the update announcements.
 */
#include "main/tray_menu.h"

#include <iterator>
#include <utility>
#include <vector>

#include "main/build_info.h"
#include "main/update_notice.h"
#include "platform/desktop.h"
#include "server/tray_log.h"
#include "tray_icon_png.h"

namespace kb {
namespace {

using platform::MenuItemKind;

// A failure the program goes on after, noted in tray.log.
void note(const std::string& what, const Status& s) {
  // A success writes nothing, so the result of a call can be passed straight in.
  if (!s.ok()) appendFailureLine(appDataDir(), what + ": " + s.message());
}

}  // namespace

std::string statusLabel(ServerState s, std::int64_t port) {
  switch (s) {
    case ServerState::stopped:
      return "Kestrelbay stopped";
    case ServerState::starting:
      return "Kestrelbay starting...";
    case ServerState::running:
      return "Kestrelbay running on port " + std::to_string(port);
    case ServerState::stopping:
      return "Kestrelbay stopping...";
    case ServerState::error:
      return "Kestrelbay failed to start";
  }
  // Reached only with a value outside the enumerators. Without a default case, compilers can warn
  // when a new state has no label.
  return "";
}

TrayMenu::TrayMenu(const DesktopConfig& config, MenuActions actions)
    : actions_(std::move(actions)),
      port_(config.port),
      launchAtLogin_(config.launchAtLogin),
      openBrowserAtLaunch_(config.openBrowserAtLaunch),
      menu_(std::make_shared<platform::Menu>()) {
  statusItem_ = menu_->add(MenuItemKind::normal, statusLabel(ServerState::stopped, port_));
  statusItem_->setDisabled(true);
  menu_->add(MenuItemKind::normal, "Version " + appVersion())->setDisabled(true);
  menu_->add(MenuItemKind::separator);
  // The click handlers keep `this`, so the TrayMenu must outlive any click on its menu.
  launchAtLoginItem_ = menu_->add(MenuItemKind::checkbox, "Launch Kestrelbay at login",
                                  [this] { toggleLaunchAtLogin(); });
  // The check mark shows what the system reports, which can differ from the value in the
  // configuration record.
  launchAtLoginItem_->setChecked(platform::launchAtLoginEnabled());
  openBrowserItem_ = menu_->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch",
                                [this] { toggleOpenBrowser(); });
  openBrowserItem_->setChecked(openBrowserAtLaunch_.load());
  menu_->add(MenuItemKind::separator);
  updateItem_ =
      menu_->add(MenuItemKind::normal, "Check for Updates", [this] { actions_.update(); });
  menu_->add(MenuItemKind::separator);
  menu_->add(MenuItemKind::normal, "Quit", [this] { actions_.quit(); });
}

bool TrayMenu::showIcon(const MakeTray& create, const MakeTray& fallback,
                        std::function<void()> onSessionEnd) {
  auto tray = create();
  // Set before the fallback is tried, so a fallback tray leaves it false and showRestoreNotice()
  // stays silent.
  hasIcon_ = tray.ok();
  if (!tray.ok()) {
    note("tray icon", tray.status());
    tray = fallback();
  }
  if (!tray.ok()) {
    note("tray without an icon", tray.status());
    return false;
  }
  owner_ = std::move(*tray);
  // From here on a failed step is only noted: a tray without its picture or tooltip is still used.
  note("tray icon", owner_->setIcon(std::vector<std::uint8_t>(std::begin(kTrayIconPng),
                                                              std::end(kTrayIconPng))));
  note("tray tooltip", owner_->setTooltip("Kestrelbay"));
  note("tray menu", owner_->attachMenu(menu_));
  note("tray icon", owner_->show());
  owner_->setSessionEndHandler(std::move(onSessionEnd));
  owner_->setActivateHandler(actions_.open);
  std::string waiting;
  {
    // With the lock, so that an announcement made meanwhile is either seen here or sees the tray.
    std::lock_guard lock(noticeMu_);
    // Published only after the set-up above, so other threads don't meet a half-prepared tray.
    tray_.store(owner_.get());
    waiting = std::exchange(noticeWaiting_, {});
  }
  // Called after the lock is released, because announceUpdate() takes noticeMu_ itself.
  if (!waiting.empty()) announceUpdate(waiting);
  return true;
}

void TrayMenu::run() {
  if (!owner_) return;
  if (Status s = owner_->run(); !s.ok()) platform::writeStandardError(s.message() + "\n");
}

void TrayMenu::close() {
  if (platform::Tray* tray = tray_.load()) tray->destroy();
}

void TrayMenu::showState(const Supervisor& server) {
  // Held from reading the state to setting the tooltip, so an older label can't overwrite a newer
  // one. The supervisor calls back without its own lock, so taking that lock inside this one is no
  // deadlock.
  std::lock_guard lock(stateMu_);
  const std::string label = statusLabel(server.currentState(), server.port());
  statusItem_->setLabel(label);
  // The tray may be gone (the loop has ended): the label is then only kept.
  if (platform::Tray* tray = tray_.load()) (void)tray->setTooltip(label);
}

void TrayMenu::setUpdateEntry(const std::string& label, bool enabled) {
  updateItem_->setLabel(label);
  updateItem_->setDisabled(!enabled);
}

void TrayMenu::announceUpdate(const std::string& version) {
  platform::Tray* tray = nullptr;
  {
    std::lock_guard lock(noticeMu_);
    tray = tray_.load();
    if (tray == nullptr) {
      // A later version replaces one still waiting, so showIcon() announces just the newest
      // call's.
      noticeWaiting_ = version;  // the first check can end before the icon is shown
      return;
    }
    // The version asked for in this run is compared first, which spares reading the file. It is
    // noted before the notification goes out, so two calls with 1.0.3 send one, even if the system
    // never reports it shown.
    if (version == noticeAsked_ || noticedVersion(appDataDir()) == version) return;
    noticeAsked_ = version;
  }
  platform::TrayNotification notice;
  notice.title = updateNoticeTitle(version);
  notice.text = updateNoticeText(version);
  notice.actionLabel = "Install";
  notice.actionKey = "install";
  // Runs later, once the system has taken the notification, so it holds its own copy of the
  // version.
  notice.onShown = [version] {
    note("update notice not remembered", rememberNoticedVersion(appDataDir(), version));
  };
  notice.onClicked = [this] { actions_.update(); };
  tray->notify(std::move(notice));
}

void TrayMenu::showRestoreNotice(const RestoredVersions& versions) {
  if (!owner_ || !hasIcon_) return;
  platform::TrayNotification notice;
  notice.title = restoredReport(versions);
  notice.text = "Kestrelbay " + versions.restored + " runs as before; " + versions.failed +
                " will not be offered again.";
  owner_->notify(std::move(notice));
}

void TrayMenu::setUnseenIconNotice(platform::TrayNotification notice,
                                   std::chrono::milliseconds after) {
  if (owner_) owner_->setUnseenIconNotice(std::move(notice), after);
}

// Writes the whole record from a fresh DesktopConfig, so every setting to be kept must be filled
// in here, the unchanged port too.
void TrayMenu::saveConfigRecord() {
  DesktopConfig c;
  c.port = port_;
  c.launchAtLogin = launchAtLogin_.load();
  c.openBrowserAtLaunch = openBrowserAtLaunch_.load();
  // A failure keeps the new value for this run only.
  note("settings not saved", saveConfig(c));
}

void TrayMenu::toggleLaunchAtLogin() {
  const bool enable = !launchAtLoginItem_->checked();
  // The system is changed first; if it refuses, the check mark, the stored value and the file all
  // stay as they were.
  if (Status s = platform::setLaunchAtLogin(enable); !s.ok()) {
    return note("launch at login not changed", s);
  }
  launchAtLogin_.store(enable);
  launchAtLoginItem_->setChecked(enable);
  saveConfigRecord();
}

void TrayMenu::toggleOpenBrowser() {
  const bool enable = !openBrowserItem_->checked();
  openBrowserAtLaunch_.store(enable);
  openBrowserItem_->setChecked(enable);
  saveConfigRecord();
}

}  // namespace kb
