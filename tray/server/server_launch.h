// The library server's side of the program: the supervisor and the thread that launches the
// server through it, with the wait that ends that thread.
//
// Threads: start() and finish() run on the owner's thread (the app's main thread, or the smoke
// test's); the launch thread is the one start() makes, joined by finish() or the destructor.
// stop(), stopForUpdate(), the state and the readiness question are safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/bounded_thread.h"
#include "server/desktop_token.h"
#include "server/supervisor.h"

namespace kb {

class ServerLauncher {
 public:
  ServerLauncher(std::int64_t port, bool exitOnFailure, DesktopToken token, SupervisorHooks hooks);
  // Stops the server and joins the launch thread (see finish()).
  ~ServerLauncher();
  ServerLauncher(const ServerLauncher&) = delete;
  ServerLauncher& operator=(const ServerLauncher&) = delete;

  // What the rest of the program reads and waits on; set its callback and control URL before
  // start().
  Supervisor& supervisor() { return supervisor_; }

  // Starts the launch thread, which runs one launch at the supervisor's port and supervises
  // the server until it has ended. Once per launcher.
  void start();
  // Ends the server for good and returns without waiting (Supervisor::stop()).
  void stop() { supervisor_.stop(); }
  // Stops the server for an update and waits up to `limit` for it to be gone; true at once
  // when no server ran or it had already ended.
  bool stopForUpdate(std::chrono::milliseconds limit);
  // Waits up to `limit` for the launch thread to end and joins it; false, leaving it running,
  // when it is still inside a call the system does not cancel. True when none was started.
  bool finish(std::chrono::milliseconds limit);

 private:
  Supervisor supervisor_;
  BoundedThread thread_;
};

}  // namespace kb
