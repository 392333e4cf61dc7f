// The application shell: entry point, ready and exit sequences, status entry and tooltip,
// ready marker, and the smoke test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "main/supervisor.h"
#include "platform/desktop.h"
#include "platform/tray.h"

namespace kb::app {

// What tray mode takes from the system; tests replace these.
struct TrayHooks {
  std::function<Result<std::unique_ptr<platform::InstanceGuard>>()> acquireSingleInstance;
  std::function<Result<std::unique_ptr<platform::Tray>>()> createTray;
  // Used when createTray fails: a tray without an icon that runs until a close request.
  std::function<Result<std::unique_ptr<platform::Tray>>()> createFallbackTray;
  // Opens the library's URL in the browser (openBrowser).
  std::function<Status(const std::string& url)> openBrowser;
  SupervisorHooks supervisor;
};
// The real ones: the single-instance guard on the data directory, the system's tray, the
// user's browser.
TrayHooks defaultTrayHooks();

// Runs the program for the arguments (without the program's name); gives the exit status.
// "--smoke-test" as the first argument (exactly) runs the smoke test instead of the tray.
int runMain(const std::vector<std::string>& args);

// Tray mode: the check of the data directory, the guard, the ready sequence, the tray loop and the
// exit sequence, which joins every thread the program started (or, past its time limits, ends the
// process at once after a line in tray.log). Gives the exit status: 1 after the fatal-error dialog
// when the data directory or the lock's folder could be changed by other users (checkDataDir), 0
// otherwise.
int runTray(TrayHooks hooks);

// Starts the server without a tray, measures the time until it listens, stops it, and prints
// {"serverStartupMs":N,"stoppedCleanly":true}; gives 0, or 1 after a failure line on stderr
// (a data directory that checkDataDir refuses too, before anything starts).
int runSmokeTest(SupervisorHooks hooks);

// The status entry's text for a supervisor state.
std::string statusLabel(ServerState state, std::int64_t port);

// Writes the current time in milliseconds since the epoch to KESTRELBAY_TRAY_READY_FILE, when
// set (0600, never through a symbolic link at that path); errors are ignored.
void writeReadyMarker();

}  // namespace kb::app
