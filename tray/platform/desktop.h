// Desktop integration: single instance, the fatal-error dialog, the browser, launch at login,
// the command line. One file per facility in each backend.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kb::platform {

// Process-wide set-up, the first thing main() does. POSIX: SIGPIPE is ignored, so a write to a
// stream whose reader has gone (standard error piped into a program that ended) fails and is
// ignored instead of ending the program; all threads share one malloc arena. Windows: nothing
// to do.
void initProcess();

// The process's arguments in UTF-8, without the program's own name.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Held while this tray runs; releasing (destroying) it lets a new tray start.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};
// Windows: the named mutex "Local\KestrelbayTray". POSIX: an advisory lock on a file in
// $XDG_RUNTIME_DIR, else in `fallbackDirectory`. Fails with instanceRunningError() when another
// tray holds it, or with the system's error.
Result<std::unique_ptr<InstanceGuard>> acquireSingleInstance(const std::string& fallbackDirectory);
// "Kestrelbay tray is already running", kind already_exists (platform/common.cpp).
Status instanceRunningError();

// Requests from a later start of the program to the tray that holds the guard, between
// processes of one user only: a request word goes one way, an answer word comes back. Both are
// checked by isInstanceWord(); nothing listens on a network address.
class InstanceListener {
 public:
  // Stops taking requests and joins the listener's thread (a request being answered is
  // finished first; its reading and writing are bounded by a second each).
  virtual ~InstanceListener() = default;
};
// Given a request word, on the listener's thread, one request at a time; gives the answer
// word (an empty or invalid answer closes the connection without one).
using InstanceRequestHandler = std::function<std::string(const std::string& request)>;
// Up to kMaxInstanceWord bytes of lower-case ASCII letters and '-', at least one.
constexpr std::size_t kMaxInstanceWord = 8;
bool isInstanceWord(const std::string& word);
// Takes requests until the listener is destroyed; only the guard's holder calls this.
// POSIX: a Unix socket "kestrelbay-tray.sock" beside the guard's lock file, mode 0600, in a
// directory that only this user can write to (else an error); any file of that name is
// replaced; a peer whose user (SO_PEERCRED) is not this process's effective user is dropped
// unanswered. Windows: a message-only window of the class "KestrelbayTrayInstance" that takes
// WM_COPYDATA; a message whose sending window does not belong to a process of this user in
// this session is ignored.
Result<std::unique_ptr<InstanceListener>> listenForInstanceRequests(
    const std::string& fallbackDirectory, InstanceRequestHandler handler);
// Sends the request to the listening tray of this user and gives its answer, all within
// `timeout`. Fails with kind unavailable when nothing listens (or the listener belongs to
// another user, or on Windows to another session: it is not talked to), with kind
// deadline_exceeded when no answer came in time.
Result<std::string> sendInstanceRequest(const std::string& fallbackDirectory,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout);

// A modal error message; returns when it was dismissed. Windows: MessageBoxW, OK button and
// error icon. POSIX: title and text on standard error, and, when a display is there, a dialog
// (zenity, kdialog or xmessage) that is closed after 15 minutes at the most. Texts holding a NUL
// show nothing.
void showFatalError(const std::string& title, const std::string& message);

// Starts the system's handler for the URL (Windows: rundll32 url.dll,FileProtocolHandler URL;
// POSIX: xdg-open URL) and returns once its process exists.
Status openUrl(const std::string& url);

// Launch at login (Windows: the Run value "Kestrelbay" through reg.exe; POSIX: an XDG
// autostart entry).
bool launchAtLoginEnabled();
Status setLaunchAtLogin(bool enable);

// An installer file held open from its check to its start, so that what starts is exactly what
// was read. Windows opens it without write or delete sharing (nobody can change, replace or
// delete it while it is held). Linux, to run: reads it into a sealed copy in memory (a memfd that
// nothing can write, grow or shrink any more) and both reads and starts that copy, whatever the
// file or its path become meanwhile; where the system refuses the copy it holds the file itself,
// opened without following a symbolic link, and starts that (through /proc/self/fd), and
// fallbackNote() says so. Not thread-safe; one owner.
class InstallerFile {
 public:
  virtual ~InstallerFile() = default;
  // Reads up to `size` bytes from the current position; 0 at the end of the file.
  virtual Result<std::size_t> read(char* data, std::size_t size) = 0;
  // Starts the held file with the arguments the caller gives (its silent-install switches),
  // hidden, detached, outside any job of this program, with this program's environment and
  // working directory; returns once its process exists. POSIX: the installer runs as
  // /proc/self/fd/3, a descriptor open on what was read that it inherits. Fails for a file opened
  // only to be checked.
  virtual Status launch(const std::vector<std::string>& arguments) = 0;
  // Empty, or why what was read can still change before it starts (the sealed copy could not be
  // made): one line for the log.
  virtual std::string fallbackNote() const { return {}; }
};
// What the installer is opened for: only to check it, or to check it and then start it.
enum class InstallerUse { check, run };
// Opens the installer at `path` for reading (and, for InstallerUse::run, starting). Fails when it
// is missing or is not a regular file (a symbolic link is refused, not followed); on Windows also
// while another program holds it open for writing or deleting.
Result<std::unique_ptr<InstallerFile>> openInstaller(const std::string& path, InstallerUse use);

}  // namespace kb::platform
