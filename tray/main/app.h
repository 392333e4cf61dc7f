// The application shell: entry point, ready and exit sequences, status entry and tooltip,
// ready marker, and the smoke test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kb::app {

// Runs the program for the arguments (without the program's name); gives the exit status.
// "--smoke-test" as the first argument (exactly) runs the smoke test instead of the tray.
int runMain(const std::vector<std::string>& args);

// Starts the server without a tray, measures the time until it listens, stops it, and prints
// {"serverStartupMs":N,"stoppedCleanly":true}; gives 0, or 1 after a failure line on stderr.
int runSmokeTest();

// The status entry's text for a supervisor state.
std::string statusLabel(const std::string& state, std::int64_t port);

// Writes the current time in milliseconds since the epoch to KESTRELBAY_TRAY_READY_FILE, when
// set; errors are ignored.
void writeReadyMarker();

}  // namespace kb::app
