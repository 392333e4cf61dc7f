#include "main/app.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "main/browser.h"
#include "main/config.h"
#include "main/server_launch.h"
#include "main/supervisor.h"
#include "main/tray_menu.h"
#include "main/update_side.h"
#include "platform/desktop.h"
#include "platform/tray.h"
#include "updater/desktop_token.h"

namespace kb::app {
namespace {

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

// The tray process: the parts of the program, wired together. Owned by runTray() and destroyed
// after the exit sequence has joined every thread the parts started. Its fields are set on the
// main thread before any other thread that reads them starts.
class TrayApp final {
 public:
  explicit TrayApp(TrayHooks hooks) : hooks_(std::move(hooks)) {}
  ~TrayApp() { onExit(); }

  int run();

 private:
  bool onReady();
  void onState(ServerState state);
  void openFromIcon();
  void openLibrary();
  void onExit();

  const TrayHooks hooks_;
  std::unique_ptr<platform::InstanceGuard> instanceGuard_;
  std::unique_ptr<ServerLauncher> server_;
  std::unique_ptr<TrayMenu> menu_;
  std::unique_ptr<UpdateSide> updates_;
  std::atomic<bool> browserOpened_{false};
  bool exitDone_ = false;  // main/tray thread only
};

void TrayApp::onState(ServerState state) {
  menu_->showState(server_->supervisor());
  // The server has started (or could not): the update check may start its HTTP client now.
  if (state != ServerState::starting && updates_) updates_->releaseFirstCheck();
  // Opens the library once per run, when the server first runs and the user wants it.
  if (state != ServerState::running || !menu_->openBrowserAtLaunch()) return;
  if (browserOpened_.exchange(true)) return;
  openLibrary();
}

// The icon itself was opened (a double-click, a primary click): the running library opens.
// While the server does not run there is no library to show: nothing opens, and nothing waits
// to open later.
void TrayApp::openFromIcon() {
  if (server_->supervisor().currentState() == ServerState::running) openLibrary();
}

void TrayApp::openLibrary() {
  const std::string url = localLibraryUrl(server_->supervisor().port());
  if (Status s = hooks_.openBrowser(url); !s.ok()) {
    appendFailureLine(appDataDir(), "the library did not open in the browser: " + s.message());
  }
}

// Gives false when the ready sequence ended early (no desktop token, no tray at all): no tray
// loop then. The order is what others rely on: the update entry exists before the updater's
// schedule sets it; the token and the control URL before the server receives them; the status
// entry and the tray before the server's first state change; and whoever waits for the ready
// marker sees the icon with its first status label before the server starts.
bool TrayApp::onReady() {
  const DesktopConfig config = loadConfig();
  auto token = updater::DesktopToken::generate();
  if (!token) {
    platform::showFatalError("Kestrelbay", "Could not initialize desktop security");
    return false;  // no updater, endpoint, icon or server
  }
  server_ = std::make_unique<ServerLauncher>(config.port, /*exitOnFailure=*/true, *token,
                                             hooks_.supervisor);
  server_->supervisor().setOnState([this](ServerState s) { onState(s); });
  MenuActions actions;
  actions.update = [this] { updates_->requestActivation(); };
  actions.quit = [this] { menu_->close(); };
  actions.open = [this] { openFromIcon(); };
  menu_ = std::make_unique<TrayMenu>(config, std::move(actions));
  updates_ = std::make_unique<UpdateSide>(*server_, *menu_, std::move(*token), autostart(),
                                          [this] { menu_->close(); });
  updates_->start();
  const bool tray = menu_->showIcon(hooks_.createTray, hooks_.createFallbackTray, [this] {
    // The system may end the process as soon as this returns: finish the clean-up now.
    onExit();
  });
  menu_->showState(server_->supervisor());
  writeReadyMarker();
  if (autostart()) server_->start();
  return tray;
}

void TrayApp::onExit() {
  if (exitDone_) return;
  exitDone_ = true;
  // The endpoint first, so that nothing starts new update work; then the server: it is what
  // must not outlive the tray. A launch still under way creates no server any more, or ends
  // the one it has just created.
  if (updates_) updates_->closeEndpoint();
  if (server_) server_->stop();
  if (updates_ && !updates_->stopWorker(kExitLimit)) endNow("The update work");
  if (server_ && !server_->finish(kExitLimit)) endNow("The server's launch");
  instanceGuard_.reset();
}

int TrayApp::run() {
  // A data directory or lock folder that someone else could change is not used at all: its
  // lock could keep the program from starting, and its files lead elsewhere.
  auto refuse = [this](const Status& s) {
    hooks_.supervisor.showFatalError("Kestrelbay could not start", s.message());
    return 1;
  };
  if (Status s = checkDataDir(hooks_.supervisor.dataDir()); !s) return refuse(s);
  auto guard = hooks_.acquireSingleInstance();
  if (!guard.ok()) {
    if (guard.status().code() == StatusCode::failed_precondition) return refuse(guard.status());
    platform::writeStandardError(guard.message() + "\n");
    return 0;
  }
  instanceGuard_ = std::move(*guard);
  if (onReady()) menu_->run();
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
  if (Status s = checkDataDir(hooks.dataDir()); !s) {
    platform::writeStandardError("server did not start: " + s.message() + "\n");
    return 1;
  }
  auto token = updater::DesktopToken::generate();
  if (!token) {
    platform::writeStandardError("server did not start: " + token.message() + "\n");
    return 1;
  }
  ServerLauncher server(loadConfig().port, /*exitOnFailure=*/false, std::move(*token),
                        std::move(hooks));
  Supervisor& supervisor = server.supervisor();
  const auto begin = std::chrono::steady_clock::now();
  server.start();
  // The launch thread ends soon after the server has: it is joined before the supervisor it
  // uses goes away, or, if it is stuck in a call the system does not cancel, the process ends.
  auto finishLaunch = [&](int status) {
    if (!server.finish(std::chrono::seconds(10))) {
      appendFailureLine(appDataDir(),
                        "smoke test: the server's launch did not finish within 10 seconds of its "
                        "stop; the program ends now");
      std::_Exit(status);
    }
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
  h.openBrowser = openBrowser;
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
