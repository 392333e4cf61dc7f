// The fatal-error dialog of POSIX systems (platform/desktop.h): the title and the text always go
// to standard error; when a display is there, a dialog shows them too, from the first of zenity,
// kdialog and xmessage found on the search path, started with an argument list (no shell). The
// program waits until it is closed, as the Windows program waits for its message box, and for at
// most kDialogLimit.
#include <chrono>

#include "base/bounded_thread.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/dialog_posix.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

std::vector<std::vector<std::string>> errorDialogCommands(const std::string& title,
                                                          const std::string& message) {
  return {
      {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message},
      {"kdialog", "--title", title, "--error", message},
      {"xmessage", "-center", "-buttons", "OK", "-default", "OK", "-title", title,
       title + "\n\n" + message},
  };
}

Result<int> runErrorDialog(const std::string& title, const std::string& message,
                           std::chrono::milliseconds limit) {
  const std::optional<std::string> x11 = platform::getEnv("DISPLAY");
  const std::optional<std::string> wayland = platform::getEnv("WAYLAND_DISPLAY");
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty())) {
    return Status::Error("no display for a dialog");
  }
  for (std::vector<std::string>& command : errorDialogCommands(title, message)) {
    const std::optional<std::string> program = findExecutable(command.front());
    if (!program) continue;
    platform::LaunchOptions options;
    options.executable = *program;
    options.args.assign(command.begin() + 1, command.end());
    options.hideWindow = false;
    Result<std::unique_ptr<platform::Process>> started = platform::launchProcess(options);
    if (!started) return started.status();
    platform::Process& dialog = **started;

    Result<int> status = Status::Error("the dialog did not close");
    BoundedThread waiter([&] { status = dialog.wait(); });  // read once the waiter is joined
    if (!waiter.waitFor(limit)) {
      (void)dialog.terminate(1);  // left open too long: the program goes on ending
    }
    waiter.join();
    return status;
  }
  return Status::Error("no dialog program (zenity, kdialog, xmessage) on the search path");
}

}  // namespace kb::posix

namespace kb::platform {

void showFatalError(const std::string& title, const std::string& message) {
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) return;
  // One write, so that the two lines stay together.
  [[maybe_unused]] const int err = posix::writeAllFd(2, title + "\n" + message + "\n");
  (void)posix::runErrorDialog(title, message, posix::kDialogLimit);
}

}  // namespace kb::platform
