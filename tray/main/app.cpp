#include "main/app.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "main/browser.h"
#include "main/build_info.h"
#include "main/config.h"
#include "main/installation_markers.h"
#include "main/tray_menu.h"
#include "main/update_side.h"
#include "platform/desktop.h"
#include "platform/tray.h"
#include "server/data_dir.h"
#include "server/desktop_token.h"
#include "server/server_launch.h"
#include "server/supervisor.h"
#include "server/tray_log.h"

namespace kb::app {
namespace {

constexpr char kSmokeTestArg[] = "--smoke-test";
constexpr char kQuitArg[] = "--quit";
// The words between a later start and the running tray.
constexpr char kOpenRequest[] = "open";
constexpr char kQuitRequest[] = "quit";
constexpr char kOpenedAnswer[] = "opened";
constexpr char kQuittingAnswer[] = "quitting";
constexpr char kBusyAnswer[] = "busy";
// How long a later start waits for the running tray's answer, and for its guard once it ends.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
constexpr auto kGuardLimit = std::chrono::seconds(10);
// How long a status item may stay without a status area before a notification says where the
// library is.
constexpr auto kUnseenIconLimit = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;
using GuardResult = Result<std::unique_ptr<platform::InstanceGuard>>;

// Takes the guard once the tray that holds it has ended, trying until the deadline; gives the
// last refusal when it is still held then, or the first error of another kind.
GuardResult waitForGuard(const TrayHooks& hooks, Clock::time_point deadline) {
  for (;;) {
    GuardResult guard = hooks.acquireSingleInstance();
    if (guard.ok() || guard.code() != StatusCode::already_exists) return guard;
    if (Clock::now() >= deadline) return guard;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}
// How long the exit sequence waits for each part of the program to finish. A part that has not
// finished by then is inside a call the system does not cancel: the process ends at once.
constexpr auto kExitLimit = std::chrono::seconds(5);

// Whether the ready sequence starts the server: unless KESTRELBAY_TRAY_NO_AUTOSTART is exactly
// "1".
bool autostart() { return platform::getEnv("KESTRELBAY_TRAY_NO_AUTOSTART").value_or("") != "1"; }

// Writes one line to tray.log and ends the process at once, for a part that did not finish in
// time. Whatever the server left is ended with the process (its job on Windows, its guards on
// POSIX).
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
  GuardResult askRunningTray();
  void listen();
  std::string onRequest(const std::string& request);
  void close();
  void onState(ServerState state);
  void proveStart();
  std::optional<RestoredVersions> reportRestore();
  void openFromIcon();
  void openLibrary();
  void onExit();

  const TrayHooks hooks_;
  std::unique_ptr<platform::InstanceGuard> instanceGuard_;
  std::unique_ptr<InstallationMarkers> markers_;
  std::unique_ptr<ServerLauncher> server_;
  std::unique_ptr<TrayMenu> menu_;
  std::unique_ptr<UpdateSide> updates_;
  std::unique_ptr<platform::InstanceListener> listener_;  // requests of later starts
  std::atomic<bool> browserOpened_{false};
  std::atomic<bool> serverLaunched_{false};  // the server's launch has begun ("starting")
  std::atomic<bool> closing_{false};         // the tray was asked to end
  bool exitDone_ = false;                    // main/tray thread only
};

void TrayApp::onState(ServerState state) {
  if (state == ServerState::running) proveStart();
  if (state == ServerState::starting) serverLaunched_.store(true);
  menu_->showState(server_->supervisor());
  // The server has started (or could not): the update check may start its HTTP client now.
  if (state != ServerState::starting && updates_) updates_->releaseFirstCheck();
  // Opens the library once per run, when the server first runs and the user wants it.
  if (state != ServerState::running || !menu_->openBrowserAtLaunch()) return;
  if (browserOpened_.exchange(true)) return;
  openLibrary();
}

// The first "running" of this process tells an installer that waits for it that the new version
// started (when it is this version's probation): the installer then lets the previous one go.
void TrayApp::proveStart() {
  const Result<bool> proved = markers_->proveStart(appVersion());
  if (!proved) {
    appendFailureLine(appDataDir(), "the start of Kestrelbay " + appVersion() +
                                        " after its update was not recorded: " + proved.message());
  }
}

// The installer put this version back because the new one could not start: one failure line in
// tray.log, then the installer's file goes, so that no later start says it again. Gives what the
// notification shows once the icon is there. The line comes first: a start that ends in between
// repeats it rather than losing it; a notification that the system never shows (no icon, no
// notification service) leaves nothing behind.
std::optional<RestoredVersions> TrayApp::reportRestore() {
  std::optional<RestoredVersions> restored = markers_->restored(appVersion());
  if (!restored) return std::nullopt;
  appendFailureLine(appDataDir(), restoredReport(*restored));
  if (Status s = markers_->removeRestored(); !s) {
    appendFailureLine(appDataDir(),
                      "the installer's note of the restore was not removed: " + s.message());
  }
  return restored;
}

// The icon itself was opened (a double-click, a primary click): the running library opens.
// While the server does not run there is no library to show: nothing opens, and nothing waits
// to open later.
void TrayApp::openFromIcon() {
  if (server_->supervisor().currentState() == ServerState::running) openLibrary();
}

// Ends the tray loop as Quit does; any thread.
void TrayApp::close() {
  closing_.store(true);
  menu_->close();
}

// A later start's request, on the listener's thread. "open": the running library opens as from
// the icon; a server that has ended by itself ends this tray, so that the later start can run
// a fresh one in its place. "quit": the tray ends.
std::string TrayApp::onRequest(const std::string& request) {
  if (request == kQuitRequest) {
    close();
    return kQuittingAnswer;
  }
  if (request != kOpenRequest) return {};
  auto nothing = [](const std::string& why) {
    appendFailureLine(appDataDir(), "Kestrelbay was started again " + why + ": nothing opens");
    return std::string(kBusyAnswer);
  };
  // While an installation is under way the installer takes over, and nothing may start beside
  // it. One that failed (the server stopped for an installer that did not start) leaves a
  // server that has ended: the later start takes this tray's place.
  if (updates_ && updates_->handingOver()) {
    return nothing("while an update is being handed over");
  }
  if (closing_.load()) return kQuittingAnswer;  // it ends anyway: the later start follows it
  switch (server_->supervisor().currentState()) {
    case ServerState::running:
      openLibrary();
      return kOpenedAnswer;
    case ServerState::starting:
      return nothing("while the server is starting");
    case ServerState::stopping:
      return nothing("while an update is being handed over");
    case ServerState::stopped:
    case ServerState::error:
      if (!serverLaunched_.load()) return nothing("before the server was started");
      break;
  }
  appendFailureLine(appDataDir(),
                    "Kestrelbay was started again after the server had ended: this tray ends, "
                    "and the new start takes its place");
  close();
  return kQuittingAnswer;
}

void TrayApp::listen() {
  if (!hooks_.listenForRequests) return;
  auto listener = hooks_.listenForRequests([this](const std::string& r) { return onRequest(r); });
  if (!listener) {
    appendFailureLine(appDataDir(),
                      "a later start of Kestrelbay can't reach this one: " + listener.message());
    return;
  }
  listener_ = std::move(*listener);
}

// This start found another tray running: that tray opens the library, or ends when its server
// has ended, and then this start takes its guard and runs in its place. Gives the guard, or an
// error when this start has nothing more to do.
GuardResult TrayApp::askRunningTray() {
  if (!hooks_.sendRequest) return platform::instanceRunningError();
  Result<std::string> answer = hooks_.sendRequest(kOpenRequest, kAnswerLimit);
  if (!answer) {
    appendFailureLine(appDataDir(),
                      "Kestrelbay was started again but could not reach the "
                      "running one: " +
                          answer.message());
    return answer.status();
  }
  if (*answer != kQuittingAnswer) return Status::Error(*answer);
  GuardResult guard = waitForGuard(hooks_, Clock::now() + kGuardLimit);
  if (!guard) {
    appendFailureLine(appDataDir(), "the running Kestrelbay did not end within " +
                                        std::to_string(kGuardLimit.count()) +
                                        " seconds of a new start: " + guard.message());
  }
  return guard;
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
  auto token = DesktopToken::generate();
  if (!token) {
    platform::showFatalError("Kestrelbay", "Could not initialize desktop security");
    return false;  // no updater, endpoint, icon or server
  }
  markers_ = std::make_unique<InstallationMarkers>(
      hooks_.installationDir ? hooks_.installationDir() : std::string(), platform::pathStyle());
  const std::optional<RestoredVersions> restored = reportRestore();
  server_ = std::make_unique<ServerLauncher>(config.port, /*exitOnFailure=*/true, *token,
                                             hooks_.supervisor);
  server_->supervisor().setOnState([this](ServerState s) { onState(s); });
  MenuActions actions;
  actions.update = [this] { updates_->requestActivation(); };
  actions.quit = [this] { close(); };
  actions.open = [this] { openFromIcon(); };
  menu_ = std::make_unique<TrayMenu>(config, std::move(actions));
  updates_ =
      std::make_unique<UpdateSide>(*server_, *menu_, std::move(*token), autostart(),
                                   markers_->file(kFailedVersionsSuffix), [this] { close(); });
  updates_->start();
  const bool tray = menu_->showIcon(hooks_.createTray, hooks_.createFallbackTray, [this] {
    // The system may end the process as soon as this returns: finish the clean-up now.
    onExit();
  });
  if (tray) {
    platform::TrayNotification unseen;
    unseen.title = "Kestrelbay is running at " + localLibraryUrl(config.port);
    unseen.text =
        "This desktop shows no tray icons. Start Kestrelbay again to open the library; quit it "
        "from its menu entry.";
    unseen.actionLabel = "Open";
    unseen.actionKey = "open";
    unseen.onClicked = [this] { openFromIcon(); };
    menu_->setUnseenIconNotice(std::move(unseen), kUnseenIconLimit);
    if (restored) menu_->showRestoreNotice(*restored);
    listen();
  }
  menu_->showState(server_->supervisor());
  writeReadyMarker();
  if (autostart()) server_->start();
  return tray;
}

void TrayApp::onExit() {
  if (exitDone_) return;
  exitDone_ = true;
  // No later start's request is taken any more: a later start now waits for the guard.
  listener_.reset();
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
  GuardResult guard = hooks_.acquireSingleInstance();
  if (!guard.ok()) {
    if (guard.status().code() == StatusCode::failed_precondition) return refuse(guard.status());
    platform::writeStandardError(guard.message() + "\n");
    if (guard.code() != StatusCode::already_exists) return 0;
    guard = askRunningTray();
    if (!guard.ok()) return 0;
  }
  instanceGuard_ = std::move(*guard);
  if (onReady()) menu_->run();
  onExit();
  return 0;
}

}  // namespace

RuntimeSearch defaultRuntimeSearch() {
  return releaseBuild() ? RuntimeSearch::installed : RuntimeSearch::development;
}

SupervisorHooks defaultSupervisorHooks() {
  return systemSupervisorHooks(defaultRuntimeSearch(), appDataDir,
                               [] { return releaseUrl(ReleaseAddress::pluginCatalog); });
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
  auto token = DesktopToken::generate();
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
  h.listenForRequests = [](platform::InstanceRequestHandler handler) {
    return platform::listenForInstanceRequests(appDataDir(), std::move(handler));
  };
  h.sendRequest = [](const std::string& request, std::chrono::milliseconds timeout) {
    return platform::sendInstanceRequest(appDataDir(), request, timeout);
  };
  h.installationDir = executableFolder;
  h.supervisor = defaultSupervisorHooks();
  return h;
}

int runTray(TrayHooks hooks) {
  platform::holdCloseRequests();  // a close request during start-up waits for the tray loop
  TrayApp app(std::move(hooks));
  return app.run();
}

int runQuit(TrayHooks hooks) {
  const auto deadline = Clock::now() + kGuardLimit;
  if (GuardResult none = hooks.acquireSingleInstance(); none.ok()) {
    return 0;  // no tray runs; the guard taken to see it goes again here
  } else if (none.code() != StatusCode::already_exists) {
    platform::writeStandardError(none.message() + "\n");
    return 1;
  }
  const Result<std::string> answer = hooks.sendRequest(kQuitRequest, remaining(deadline));
  // Even without an answer the tray may be ending (its exit sequence takes no requests).
  if (waitForGuard(hooks, deadline).ok()) return 0;
  std::string line =
      "Kestrelbay did not end within " + std::to_string(kGuardLimit.count()) + " seconds";
  if (!answer) line += " (" + answer.message() + ")";
  platform::writeStandardError(line + "\n");
  return 1;
}

int runMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == kSmokeTestArg) return runSmokeTest(defaultSupervisorHooks());
  if (!args.empty() && args[0] == kQuitArg) return runQuit(defaultTrayHooks());
  return runTray(defaultTrayHooks());
}

}  // namespace kb::app
