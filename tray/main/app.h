// The application shell: entry point, ready and exit sequences, status entry and tooltip,
// ready marker, and the smoke test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/desktop.h"
#include "platform/tray.h"
#include "server/runtime_dir.h"
#include "server/supervisor.h"

namespace kb::app {

// Where this build looks for its runtime: only beside the program for a release build
// (releaseBuild()), else the working directory first.
RuntimeSearch defaultRuntimeSearch();
// What the supervisor takes from the program: this build's runtime search, the data directory
// (appDataDir), the plugin catalogue's address (releaseUrl, read at each launch); and the
// system's dialog, exit and environment.
SupervisorHooks defaultSupervisorHooks();

// What tray mode takes from the system; tests replace these.
struct TrayHooks {
  std::function<Result<std::unique_ptr<platform::InstanceGuard>>()> acquireSingleInstance;
  std::function<Result<std::unique_ptr<platform::Tray>>()> createTray;
  // Used when createTray fails: a tray without an icon that runs until a close request.
  std::function<Result<std::unique_ptr<platform::Tray>>()> createFallbackTray;
  // Opens the library's URL in the browser (openBrowser).
  std::function<Status(const std::string& url)> openBrowser;
  // Takes the requests of later starts (platform::listenForInstanceRequests), and sends one to
  // the tray that runs (platform::sendInstanceRequest).
  std::function<Result<std::unique_ptr<platform::InstanceListener>>(
      platform::InstanceRequestHandler)>
      listenForRequests;
  std::function<Result<std::string>(const std::string& request, std::chrono::milliseconds)>
      sendRequest;
  // The installation folder (the folder that holds the program), beside which an update's
  // installer keeps its files (main/installation_markers.h); empty for none.
  std::function<std::string()> installationDir;
  SupervisorHooks supervisor;
};
// The real ones: the single-instance guard on the data directory, the system's tray, the
// user's browser, the executable's folder.
TrayHooks defaultTrayHooks();

// Runs the program for the arguments (without the program's name); gives the exit status.
// "--smoke-test" as the first argument (exactly) runs the smoke test instead of the tray,
// "--quit" (exactly) asks the running tray to end (runQuit); other arguments are ignored.
int runMain(const std::vector<std::string>& args);

// Tray mode: the check of the data directory, the guard, the ready sequence, the tray loop and the
// exit sequence, which joins every thread the program started (or, past its time limits, ends the
// process at once after a line in tray.log). Gives the exit status: 1 after the fatal-error dialog
// when the data directory or the lock's folder could be changed by other users (checkDataDir), 0
// otherwise.
//
// A start while another tray of the user runs writes "Kestrelbay tray is already running" to
// standard error and asks that tray to open the library: a tray whose server runs opens it
// (as a double-click on the icon does) and this start ends with 0; a tray whose server has
// ended by itself (not for Quit or an update) ends, and this start waits for its guard (at most
// 10 s) and runs in its place; a tray whose server is starting, stopping or not started does
// nothing, with a line in tray.log.
int runTray(TrayHooks hooks);

// Asks the running tray of this user to end (its exit sequence, as Quit) and waits for its
// guard, at most 10 s. Gives 0 when it ended or none ran; 1, after a line on standard error,
// when it did not end in time. Starts nothing.
int runQuit(TrayHooks hooks);

// Starts the server without a tray, measures the time until it listens, stops it, and prints
// {"serverStartupMs":N,"stoppedCleanly":true}; gives 0, or 1 after a failure line on stderr
// (a data directory that checkDataDir refuses too, before anything starts).
int runSmokeTest(SupervisorHooks hooks);

// Writes the current time in milliseconds since the epoch to KESTRELBAY_TRAY_READY_FILE, when
// set (0600, never through a symbolic link at that path); errors are ignored.
void writeReadyMarker();

}  // namespace kb::app
