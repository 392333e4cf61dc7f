#include "main/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "main/browser.h"
#include "main/build_info.h"
#include "main/config.h"
#include "main/supervisor.h"
#include "platform/desktop.h"
#include "platform/tray.h"
#include "tray_icon_png.h"
#include "updater/control_server.h"
#include "updater/update_worker.h"

namespace kb::app {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;

constexpr char kSmokeTestArg[] = "--smoke-test";
// How long the exit sequence waits for each part of the program to finish. A part that has not
// finished by then is inside a call the system does not cancel: the process ends at once.
constexpr auto kExitLimit = std::chrono::seconds(5);

// Whether the ready sequence starts the server: unless KESTRELBAY_TRAY_NO_AUTOSTART is exactly
// "1".
bool autostart() { return platform::getEnv("KESTRELBAY_TRAY_NO_AUTOSTART").value_or("") != "1"; }

// Writes one line to tray.log and ends the process at once, for a part that did not finish in
// time. Whatever the server left is ended with the process (its job or its group guard).
[[noreturn]] void endNow(const std::string& what) {
  appendFailureLine(appDataDir(), what + " did not finish within " +
                                      std::to_string(kExitLimit.count()) +
                                      " seconds of Quit; the program ends now");
  std::_Exit(0);
}

// The tray process: owned by runTray() and destroyed after the exit sequence has joined every
// thread it started. Its fields are set on the main thread; appTray is also read by other
// threads and is therefore atomic.
class TrayApp final : public updater::ActivationHost {
 public:
  explicit TrayApp(TrayHooks hooks) : hooks_(std::move(hooks)) {}
  ~TrayApp() override { onExit(); }

  int run();

  // Activation, on the update worker's thread.
  updater::Readiness readiness() override { return appSupervisor->updateReadiness(); }
  bool stopServer(std::chrono::milliseconds limit) override;
  Status launchInstaller(const std::string& /*path*/, platform::InstallerFile& installer,
                         const std::vector<std::string>& arguments) override {
    return installer.launch(arguments);
  }
  void endTray() override { quit(); }

 private:
  bool onReady();
  void onExit();
  void updateMenu();
  void onState(ServerState state);
  void saveConfigRecord();
  void toggleLaunchAtLogin();
  void toggleOpenBrowser();
  void quit();
  void createTray(const std::shared_ptr<platform::Menu>& menu);
  void createUpdater();
  std::shared_ptr<platform::Menu> buildMenu();
  void startControlServer();
  void startServer();
  void waitForLaunchThread();

  const TrayHooks hooks_;
  std::unique_ptr<platform::InstanceGuard> instanceGuard;
  std::unique_ptr<Supervisor> appSupervisor;
  std::unique_ptr<platform::Tray> trayOwner;
  std::atomic<platform::Tray*> appTray{nullptr};
  std::mutex menuMu;                     // guards statusItem and the label it shows
  std::shared_ptr<MenuItem> statusItem;  // guarded by menuMu
  std::shared_ptr<MenuItem> launchAtLoginItem;
  std::shared_ptr<MenuItem> openBrowserItem;
  std::shared_ptr<MenuItem> updateItem;
  std::shared_ptr<updater::CoreUpdater> updates;
  std::unique_ptr<updater::UpdateWorker> updateWorker;
  std::unique_ptr<updater::ControlServer> controlServer;

  // The configuration record: the port is fixed for the run; the flags change on the tray
  // thread and are read by the state callback on other threads.
  std::int64_t port = 4280;
  std::atomic<bool> launchAtLogin{false};
  std::atomic<bool> openBrowserAtLaunch{true};
  std::atomic<bool> browserOpened{false};

  // The launch thread, joined by the exit sequence.
  std::thread launchThread;
  std::mutex launchMu;
  std::condition_variable launchCv;
  bool launchDone = false;  // guarded by launchMu

  bool exitDone = false;  // main/tray thread only
};

// The status entry and the tooltip show the state as it is now: state changes reach the
// callback on several threads, possibly out of order, and the menu is built while the server
// starts; whichever call comes last shows the latest state.
void TrayApp::updateMenu() {
  std::lock_guard lock(menuMu);
  if (!statusItem) return;
  const std::string label = statusLabel(appSupervisor->currentState(), appSupervisor->port());
  statusItem->setLabel(label);
  if (platform::Tray* tray = appTray.load()) (void)tray->setTooltip(label);
}

void TrayApp::onState(ServerState state) {
  updateMenu();
  // The server has started (or could not): the update check may start its HTTP client now.
  if (state != ServerState::starting && updateWorker) updateWorker->releaseFirstCheck();
  // Opens the library once per run, when the server first runs and the user wants it.
  if (state != ServerState::running || !openBrowserAtLaunch.load()) return;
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

bool TrayApp::stopServer(std::chrono::milliseconds limit) {
  const ServerState before = appSupervisor->currentState();
  appSupervisor->stop();  // also keeps a launch from starting one later
  // A server that never ran, or that ended by itself, leaves nothing to wait for.
  if (before == ServerState::stopped || before == ServerState::error) return true;
  return appSupervisor->waitForState(ServerState::stopped, limit);
}

// The tray, or when the system can't give one, a tray without an icon that still runs until a
// close request, a signal or the end of the session, so that the server stays supervised.
void TrayApp::createTray(const std::shared_ptr<platform::Menu>& menu) {
  auto tray = hooks_.createTray();
  if (!tray.ok()) tray = hooks_.createFallbackTray();
  if (!tray.ok()) return;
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

// The control endpoint, for the library server; the program works on without it when it
// can't listen (the server is then told an empty control URL).
void TrayApp::startControlServer() {
  updater::ControlHooks hooks;
  hooks.status = [this] { return updates->status(); };
  hooks.requestCheck = [this] { updateWorker->requestCheck(); };
  hooks.readiness = [this] {
    // Once an installer runs, nothing is asked any more: the request starts nothing either.
    if (updates->handedOver()) return updater::Readiness{true, {}};
    return appSupervisor->updateReadiness();
  };
  hooks.markWaiting = [this](const std::string& version, const std::string& message) {
    (void)updates->markWaiting(version, message);
  };
  hooks.requestActivation = [this] { updateWorker->requestActivation(); };
  auto server = updater::startControlServer(std::move(hooks), appSupervisor->token());
  if (!server.ok()) return;
  controlServer = std::move(*server);
  appSupervisor->setControlURL(controlServer->url());
}

void TrayApp::startServer() {
  launchThread = std::thread([this] {
    appSupervisor->start(port);
    std::lock_guard lock(launchMu);
    launchDone = true;
    launchCv.notify_all();
  });
}

// Gives false when the ready sequence ended early (no desktop token): no tray loop then.
// The order is what others rely on: the update entry exists before the updater's schedule sets
// it; the token and the control URL before the server receives them; the status entry and the
// tray before the server's first state change; and whoever waits for the ready marker sees the
// icon with its first status label before the server starts.
bool TrayApp::onReady() {
  const DesktopConfig config = loadConfig();
  port = config.port;
  launchAtLogin.store(config.launchAtLogin);
  openBrowserAtLaunch.store(config.openBrowserAtLaunch);
  appSupervisor->setPort(port);
  appSupervisor->setOnState([this](ServerState s) { onState(s); });
  std::shared_ptr<platform::Menu> menu = buildMenu();

  auto token = newDesktopToken();
  if (!token) {
    platform::showFatalError("Kestrelbay", "Could not initialize desktop security");
    return false;  // no updater, endpoint, icon or server
  }
  appSupervisor->setToken(std::move(*token));

  createUpdater();
  updateWorker->start();
  createTray(menu);
  updateMenu();
  writeReadyMarker();
  if (autostart()) startServer();
  return true;
}

// The updater: its entry's label follows it; clicks and the control endpoint's requests are
// queued for the update worker, which starts once the updater and the endpoint exist.
void TrayApp::createUpdater() {
  updater::UpdaterConfig updaterConfig;
  updaterConfig.feedUrl = releaseURL(ReleaseAddress::updateFeed);
  updaterConfig.appVersion = appVersion();
  updaterConfig.publicKey = updatePublicKey();
  updaterConfig.dataDir = appDataDir;
  updates = updater::newCoreUpdater(std::move(updaterConfig),
                                    [this](const std::string& label, bool enabled) {
                                      if (!updateItem) return;
                                      updateItem->setLabel(label);
                                      updateItem->setDisabled(!enabled);
                                    });
  updateWorker = std::make_unique<updater::UpdateWorker>(updates, *this);
  // The first check waits (at most 10 s) while the server starts: the HTTP client's helper
  // process, loading its libraries beside the server's start, would slow that start down.
  if (autostart()) updateWorker->holdFirstCheck(std::chrono::seconds(10));
  startControlServer();
}

std::shared_ptr<platform::Menu> TrayApp::buildMenu() {
  auto menu = std::make_shared<platform::Menu>();
  {
    std::lock_guard lock(menuMu);
    statusItem = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
    statusItem->setDisabled(true);
  }
  menu->add(MenuItemKind::normal, "Version " + appVersion())->setDisabled(true);
  menu->add(MenuItemKind::separator);
  launchAtLoginItem = menu->add(MenuItemKind::checkbox, "Launch Kestrelbay at login",
                                [this] { toggleLaunchAtLogin(); });
  launchAtLoginItem->setChecked(platform::launchAtLoginEnabled());
  openBrowserItem = menu->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch",
                              [this] { toggleOpenBrowser(); });
  openBrowserItem->setChecked(openBrowserAtLaunch.load());
  menu->add(MenuItemKind::separator);

  // The update entry: a click queues an activation and returns at once.
  updateItem = menu->add(MenuItemKind::normal, "Check for Updates",
                         [this] { updateWorker->requestActivation(); });
  menu->add(MenuItemKind::separator);
  menu->add(MenuItemKind::normal, "Quit", [this] { quit(); });
  return menu;
}

void TrayApp::waitForLaunchThread() {
  if (!launchThread.joinable()) return;
  {
    std::unique_lock lock(launchMu);
    if (!launchCv.wait_for(lock, kExitLimit, [this] { return launchDone; })) {
      lock.unlock();
      endNow("The server's launch");
    }
  }
  launchThread.join();
}

void TrayApp::onExit() {
  if (exitDone) return;
  exitDone = true;
  // The endpoint first, so that nothing starts new update work; then the server: it is what
  // must not outlive the tray. A launch still under way creates no server any more, or ends
  // the one it has just created.
  if (controlServer) controlServer->close();
  if (appSupervisor) appSupervisor->stop();
  if (updateWorker && !updateWorker->stop(kExitLimit)) endNow("The update work");
  waitForLaunchThread();
  instanceGuard.reset();
}

int TrayApp::run() {
  auto guard = hooks_.acquireSingleInstance();
  if (!guard.ok()) {
    platform::writeStandardError(guard.message() + "\n");
    return 0;
  }
  instanceGuard = std::move(*guard);
  appSupervisor = std::make_unique<Supervisor>(4280, /*exitOnFailure=*/true, hooks_.supervisor);
  if (onReady() && trayOwner) {
    if (Status s = trayOwner->run(); !s.ok()) platform::writeStandardError(s.message() + "\n");
  }
  onExit();
  return 0;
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

int runSmokeTest(SupervisorHooks hooks) {
  Supervisor supervisor(loadConfig().port, /*exitOnFailure=*/false, std::move(hooks));
  std::mutex mu;
  std::condition_variable cv;
  bool launchDone = false;  // guarded by mu
  const auto begin = std::chrono::steady_clock::now();
  std::thread launch([&] {
    supervisor.start(supervisor.port());
    std::lock_guard lock(mu);
    launchDone = true;
    cv.notify_all();
  });
  // The launch thread ends soon after the server has: it is joined before the supervisor it
  // uses goes away, or, if it is stuck in a call the system does not cancel, the process ends.
  auto finishLaunch = [&](int status) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return launchDone; })) {
      appendFailureLine(appDataDir(),
                        "smoke test: the server's launch did not finish within 10 seconds of its "
                        "stop; the program ends now");
      std::_Exit(status);
    }
    lock.unlock();
    launch.join();
    return status;
  };

  const bool running = supervisor.waitForState(ServerState::running, std::chrono::seconds(30));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  if (!running) {
    platform::writeStandardError("server did not reach running state (state=" +
                                 std::string(serverStateName(supervisor.currentState())) + ")\n");
    supervisor.stop();
    return finishLaunch(1);
  }
  supervisor.stop();
  if (!supervisor.waitForState(ServerState::stopped, std::chrono::seconds(10))) {
    platform::writeStandardError("server did not stop (state=" +
                                 std::string(serverStateName(supervisor.currentState())) + ")\n");
    return finishLaunch(1);
  }
  finishLaunch(0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  platform::writeStandardOutput("{\"serverStartupMs\":" + std::to_string(ms) +
                                ",\"stoppedCleanly\":true}\n");
  return 0;
}

TrayHooks defaultTrayHooks() {
  TrayHooks h;
  h.acquireSingleInstance = [] { return platform::acquireSingleInstance(appDataDir()); };
  h.createTray = platform::createTray;
  h.createFallbackTray = platform::createHeadlessTray;
  h.supervisor = defaultSupervisorHooks();
  return h;
}

int runTray(TrayHooks hooks) {
  platform::holdCloseRequests();  // a close request during start-up waits for the tray loop
  TrayApp app(std::move(hooks));
  return app.run();
}

int runMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == kSmokeTestArg) return runSmokeTest(defaultSupervisorHooks());
  return runTray(defaultTrayHooks());
}

}  // namespace kb::app
