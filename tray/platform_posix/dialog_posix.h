// The fatal-error dialog's pieces (dialog_posix.cpp), for its tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/status.h"

namespace kb::posix {

// How long showFatalError() waits for its dialog before it closes it and goes on.
inline constexpr std::chrono::minutes kDialogLimit{15};

// The dialog programs in the order they are tried, each as its name and arguments.
std::vector<std::vector<std::string>> errorDialogCommands(const std::string& title,
                                                          const std::string& message);

// Shows the first dialog program of errorDialogCommands() found on the search path when a
// display is there (DISPLAY or WAYLAND_DISPLAY) and waits until it ends, for at most `limit`
// (then it is ended). Gives the dialog's exit status; fails with no display, no dialog program,
// or when it can't start.
Result<int> runErrorDialog(const std::string& title, const std::string& message,
                           std::chrono::milliseconds limit);

}  // namespace kb::posix
