// What the trays of the POSIX backend share: the close signals (SIGINT, SIGTERM, SIGHUP) that
// end a tray loop, taken through a process-wide pipe, and the status line each tooltip change
// writes to standard error. Included only by files of this folder and their tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "platform/tray.h"

namespace kb::posix {

// The reading end of the process-wide pipe the close signals' handler writes into (made once,
// never closed), or an error.
Result<int> closeSignalPipe();
// Empties the pipe; true when it held a signal.
bool drainCloseSignals(int fd);

// Only one tray loop at a time may own the close signals' handlers.
std::mutex& trayLoopMutex();

// The start of every tray loop: takes trayLoopMutex() into `loop` (failing when another loop
// runs) and gives the close signals' pipe, emptied of signals from before the loop.
Result<int> beginTrayLoop(std::unique_lock<std::mutex>& loop);

// Installs the close signals' handlers for its lifetime (and lets the calling thread take the
// signals), then puts the previous handlers and signal mask back.
class CloseSignalHandlers {
 public:
  CloseSignalHandlers();
  ~CloseSignalHandlers();
  CloseSignalHandlers(const CloseSignalHandlers&) = delete;
  CloseSignalHandlers& operator=(const CloseSignalHandlers&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The line a tooltip shows as on standard error: line breaks and NULs become spaces.
std::string statusLine(const std::string& tooltip);

// The status-notifier tray (tray_sni_posix.cpp): a StatusNotifierItem with a dbusmenu menu on
// the session bus. Fails when no session bus is reachable or the item's name can't be owned.
Result<std::unique_ptr<platform::Tray>> createStatusNotifierTray();

}  // namespace kb::posix
