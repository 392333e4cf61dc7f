#include "main/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "main/browser.h"
#include "main/config.h"
#include "main/settings.h"
#include "main/supervisor.h"
#include "main/update_wiring.h"
#include "platform/desktop.h"
#include "platform/tray.h"
#include "tray_icon_png.h"

namespace kb::app {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;

constexpr char kSmokeTestArg[] = "--smoke-test";

// The tray process's objects. Each is set once, on the main thread; appTray is also read by
// other threads and is therefore atomic.
struct TrayApp {
  std::unique_ptr<platform::InstanceGuard> instanceMutex;
  std::unique_ptr<Supervisor> appSupervisor;
  std::unique_ptr<platform::Tray> trayOwner;
  std::atomic<platform::Tray*> appTray{nullptr};
  std::shared_ptr<MenuItem> statusItem;
  std::shared_ptr<MenuItem> launchAtLoginItem;
  std::shared_ptr<MenuItem> openBrowserItem;
  std::shared_ptr<MenuItem> updateItem;
  std::unique_ptr<UpdateWiring> updates;

  // The configuration record: the port is fixed for the run; the flags change on the tray
  // thread and are read by the state callback on other threads.
  std::int64_t port = 4280;
  std::atomic<bool> launchAtLogin{false};
  std::atomic<bool> openBrowserAtLaunch{true};
  std::atomic<bool> browserOpened{false};

  // The launch thread, joined by the exit sequence when the server is done in time.
  std::thread launchThread;
  std::mutex launchMu;
  std::condition_variable launchCv;
  bool launchDone = false;  // guarded by launchMu

  bool exitDone = false;  // main/tray thread only

  void onReady();
  void onExit();
  void updateMenu(const std::string& state);
  void onState(const std::string& state);
  void saveConfigRecord();
  void toggleLaunchAtLogin();
  void toggleOpenBrowser();
  void quit();
};

TrayApp& theApp() {
  static TrayApp* app = new TrayApp();  // lives until the process ends
  return *app;
}

void TrayApp::updateMenu(const std::string& state) {
  if (!statusItem) return;
  const std::string label = statusLabel(state, appSupervisor->port());
  statusItem->setLabel(label);
  if (platform::Tray* tray = appTray.load()) (void)tray->setTooltip(label);
}

void TrayApp::onState(const std::string& state) {
  updateMenu(state);
  // Opens the library once per run, when the server first runs and the user wants it.
  if (state != state::kRunning || !openBrowserAtLaunch.load()) return;
  if (browserOpened.exchange(true)) return;
  (void)openBrowser(localLibraryURL(appSupervisor->port()));
}

void TrayApp::saveConfigRecord() {
  DesktopConfig c;
  c.port = port;
  c.launchAtLogin = launchAtLogin.load();
  c.openBrowserAtLaunch = openBrowserAtLaunch.load();
  (void)saveConfig(c);  // a failure keeps the new value for this run only
}

void TrayApp::toggleLaunchAtLogin() {
  const bool enable = !launchAtLoginItem->checked();
  if (!platform::setLaunchAtLogin(enable).ok()) return;
  launchAtLogin.store(enable);
  launchAtLoginItem->setChecked(enable);
  saveConfigRecord();
}

void TrayApp::toggleOpenBrowser() {
  const bool enable = !openBrowserItem->checked();
  openBrowserAtLaunch.store(enable);
  openBrowserItem->setChecked(enable);
  saveConfigRecord();
}

void TrayApp::quit() {
  if (platform::Tray* tray = appTray.load()) tray->destroy();
}

void TrayApp::onReady() {
  const DesktopConfig config = loadConfig();
  port = config.port;
  launchAtLogin.store(config.launchAtLogin);
  openBrowserAtLaunch.store(config.openBrowserAtLaunch);
  appSupervisor = std::make_unique<Supervisor>(port, /*exitOnFailure=*/true);
  appSupervisor->setOnState([this](const std::string& s) { onState(s); });

  auto menu = std::make_shared<platform::Menu>();
  statusItem = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
  statusItem->setDisabled(true);
  menu->add(MenuItemKind::normal, "Version " + appVersion())->setDisabled(true);
  menu->add(MenuItemKind::separator);
  launchAtLoginItem = menu->add(MenuItemKind::checkbox, "Launch Kestrelbay at login",
                                [this] { toggleLaunchAtLogin(); });
  launchAtLoginItem->setChecked(platform::launchAtLoginEnabled());
  openBrowserItem = menu->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch",
                              [this] { toggleOpenBrowser(); });
  openBrowserItem->setChecked(openBrowserAtLaunch.load());
  menu->add(MenuItemKind::separator);

  auto token = newDesktopToken();
  if (!token) {
    platform::showFatalError("Kestrelbay", "Could not initialize desktop security");
    return;  // no updater, endpoint, icon or server
  }
  appSupervisor->setToken(std::move(*token));

  // The update entry: its label follows the updater; a click acts on a thread of its own.
  updates = std::make_unique<UpdateWiring>([this](const std::string& label, bool enabled) {
    if (!updateItem) return;
    updateItem->setLabel(label);
    updateItem->setDisabled(!enabled);
  });
  updateItem = menu->add(MenuItemKind::normal, "Check for Updates", [this] {
    std::thread([this, supervisor = appSupervisor.get(), tray = appTray.load()] {
      updates->onUpdateEntryClicked(*supervisor, tray);
    }).detach();
  });
  updates->startSchedule();

  menu->add(MenuItemKind::separator);
  menu->add(MenuItemKind::normal, "Quit", [this] { quit(); });

  if (auto tray = platform::createTray(); tray.ok()) {
    trayOwner = std::move(*tray);
    (void)trayOwner->setIcon(
        std::vector<std::uint8_t>(std::begin(kTrayIconPng), std::end(kTrayIconPng)));
    (void)trayOwner->setTooltip("Kestrelbay");
    (void)trayOwner->attachMenu(menu);
    (void)trayOwner->show();
    trayOwner->setSessionEndHandler([this] {
      // The system may end the process as soon as this returns: finish the clean-up now.
      onExit();
    });
    appTray.store(trayOwner.get());
  }
  updateMenu(state::kStopped);
  writeReadyMarker();

  if (platform::getEnv("KESTRELBAY_TRAY_NO_AUTOSTART").value_or("") == "1") return;
  launchThread = std::thread([this] {
    appSupervisor->start(port);
    std::lock_guard lock(launchMu);
    launchDone = true;
    launchCv.notify_all();
  });
}

void TrayApp::onExit() {
  if (exitDone) return;
  exitDone = true;
  if (updates) updates->close();
  if (appSupervisor) {
    appSupervisor->stop();
    // Let the launch thread see the server's end and close tray.log, within reason.
    if (launchThread.joinable()) {
      std::unique_lock lock(launchMu);
      if (launchCv.wait_for(lock, std::chrono::seconds(5), [this] { return launchDone; })) {
        lock.unlock();
        launchThread.join();
      } else {
        launchThread.detach();
      }
    }
  }
  instanceMutex.reset();
}

int runTray() {
  TrayApp& app = theApp();
  auto guard = platform::acquireSingleInstance(appDataDir());
  if (!guard.ok()) {
    platform::writeStandardError(guard.message() + "\n");
    return 0;
  }
  app.instanceMutex = std::move(*guard);
  app.onReady();
  if (app.trayOwner) {
    if (Status s = app.trayOwner->run(); !s.ok()) platform::writeStandardError(s.message() + "\n");
  }
  app.onExit();
  return 0;
}

}  // namespace

std::string statusLabel(const std::string& s, std::int64_t port) {
  if (s == state::kStopped) return "Kestrelbay stopped";
  if (s == state::kStarting) return "Kestrelbay starting...";
  if (s == state::kRunning) return "Kestrelbay running on port " + std::to_string(port);
  if (s == state::kStopping) return "Kestrelbay stopping...";
  if (s == state::kError) return "Kestrelbay failed to start";
  return "";
}

void writeReadyMarker() {
  const auto path = platform::getEnv("KESTRELBAY_TRAY_READY_FILE");
  if (!path || path->empty()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  (void)platform::writeFile(*path, std::to_string(ms), 0600);
}

int runSmokeTest() {
  Supervisor supervisor(loadConfig().port, /*exitOnFailure=*/false);
  const auto begin = std::chrono::steady_clock::now();
  std::thread launch([&] { supervisor.start(supervisor.port()); });
  const bool running = supervisor.waitForState(state::kRunning, std::chrono::seconds(30));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  if (!running) {
    platform::writeStandardError(
        "server did not reach running state (state=" + supervisor.currentState() + ")\n");
    supervisor.stop();
    launch.detach();  // a server still starting is being ended; nothing waits for it
    return 1;
  }
  supervisor.stop();
  if (!supervisor.waitForState(state::kStopped, std::chrono::seconds(10))) {
    platform::writeStandardError("server did not stop (state=" + supervisor.currentState() + ")\n");
    launch.detach();
    return 1;
  }
  launch.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  platform::writeStandardOutput("{\"serverStartupMs\":" + std::to_string(ms) +
                                ",\"stoppedCleanly\":true}\n");
  return 0;
}

int runMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == kSmokeTestArg) return runSmokeTest();
  return runTray();
}

}  // namespace kb::app
