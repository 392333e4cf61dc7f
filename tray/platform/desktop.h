// Desktop integration: single instance, the fatal-error dialog, the browser, launch at login,
// the command line. One file per facility in each backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kb::platform {

// Process-wide set-up, the first thing main() does. POSIX: SIGPIPE is ignored, so a write to a
// stream whose reader has gone (standard error piped into a program that ended) fails and is
// ignored instead of ending the program. Windows: nothing to do.
void initProcess();

// The process's arguments in UTF-8, without the program's own name.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Held while this tray runs; releasing (destroying) it lets a new tray start.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};
// Windows: the named mutex "Local\KestrelbayTray". POSIX: an advisory lock on a file in
// $XDG_RUNTIME_DIR, else in `fallbackDirectory`. Fails with "Kestrelbay tray is already
// running" when another tray holds it, or with the system's error.
Result<std::unique_ptr<InstanceGuard>> acquireSingleInstance(const std::string& fallbackDirectory);

// A modal error message (Windows: MessageBoxW, OK button and error icon); returns when it was
// dismissed. POSIX: title and text on standard error. Texts holding a NUL show nothing.
void showFatalError(const std::string& title, const std::string& message);

// Starts the system's handler for the URL (Windows: rundll32 url.dll,FileProtocolHandler URL;
// POSIX: xdg-open URL) and returns once its process exists.
Status openUrl(const std::string& url);

// Launch at login (Windows: the Run value "Kestrelbay" through reg.exe; POSIX: an XDG
// autostart entry).
bool launchAtLoginEnabled();
Status setLaunchAtLogin(bool enable);

// Starts a verified installer with the arguments the caller gives (its silent-install
// switches), hidden, detached, and outside any job of this program; returns once its process
// exists.
Status launchInstaller(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace kb::platform
