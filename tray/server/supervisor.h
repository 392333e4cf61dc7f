// The supervisor: the tray's one view of the library server process.
//
// Thread contract: one record per process. `mu_` guards the registered child, the state and the
// open log file; it is never held while a callback runs, a process starts, ends or is waited
// for. start() runs on a launch thread of its own, which reads the server's output on two more
// threads per launch; stop(), currentState() and waitForState() on any thread. The state callback
// runs on the thread that made the change, outside the lock, and may run on several threads at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/server_state.h"
#include "base/status.h"
#include "platform/process.h"
#include "platform/system.h"
#include "server/desktop_token.h"
#include "server/readiness.h"
#include "server/runtime_dir.h"

namespace kb {

inline constexpr char kReadinessMarker[] = "Server listening";

// What a launch needs of the program and of the system; tests replace these.
struct SupervisorHooks {
  // The program's, read at each launch: the runtime folder, the data directory that holds
  // tray.log, and the plugin catalogue's address that the server receives.
  std::function<Result<std::string>()> resolveRuntimeDir;
  std::function<std::string()> dataDir;
  std::function<std::string()> pluginCatalogUrl;
  // The system's (systemSupervisorHooks).
  std::function<void(const std::string& title, const std::string& message)> showFatalError;
  std::function<void(int code)> exitProcess;  // ends the process at once
  std::function<std::vector<std::string>()> environment;
  // How long a finished server's output may still be read before the pipes are cut.
  std::chrono::milliseconds drainLimit = std::chrono::seconds(1);
};
// The runtime search in `search` order (resolveRuntimeDir), the fatal-error dialog, _Exit and this
// process's environment, with the data directory and the plugin catalogue's address that the
// program hands in.
SupervisorHooks systemSupervisorHooks(RuntimeSearch search, std::function<std::string()> dataDir,
                                      std::function<std::string()> pluginCatalogUrl);

class Supervisor {
 public:
  using StateCallback = std::function<void(ServerState state)>;

  // `token` goes into the server's environment and with every readiness question.
  Supervisor(std::int64_t port, bool exitOnFailure, DesktopToken token, SupervisorHooks hooks);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Set before any thread that uses the supervisor starts.
  void setOnState(StateCallback cb) { onState_ = std::move(cb); }
  void setControlUrl(std::string url) { controlUrl_ = std::move(url); }
  // The port of the latest launch (start()'s), before any the one it was made with.
  std::int64_t port() const { return port_.load(); }

  ServerState currentState() const;
  // True as soon as the state equals `want` (woken by every change, on a monotonic clock);
  // false when the timeout passed and a last comparison fails. A zero or negative timeout
  // makes exactly one comparison.
  bool waitForState(ServerState want, std::chrono::milliseconds timeout) const;

  // One launch; when the server started, blocks until its exit has been handled. Returns at
  // once, changing nothing, while a child is registered or once stop() has been called.
  void start(std::int64_t port);
  // Ends the server for good and returns without waiting: a running server's process tree is
  // ended ("stopping", then "stopped" once it has exited); a launch under way creates no
  // process, or ends the one it just created; no later start() launches anything.
  void stop();
  // Whether the server may be stopped for an update now: no server running is ready; one
  // starting or stopping is not; a running one is asked (blocks up to about 3 seconds).
  Readiness updateReadiness() const;

 private:
  // The tests drive the state and the output reading directly.
  friend class SupervisorTestAccess;

  // Stores the state and tells the callback, even when the state does not change.
  void setState(ServerState s);
  // Reads one output pipe to its end: each line goes to tray.log, and the first readiness line
  // while "starting" makes the state "running".
  void consume(platform::PipeReader& reader);

  struct Child {
    std::shared_ptr<platform::Process> process;  // set once the process exists
  };
  // A server process that has started, with the reading ends of its output pipes.
  struct Launched {
    std::shared_ptr<platform::Process> process;
    std::unique_ptr<platform::PipeReader> out;
    std::unique_ptr<platform::PipeReader> err;
  };

  // Claims the launch (false while a child is registered or after stop()) and says "starting".
  bool beginLaunch(std::int64_t port);
  // Finds the runtime and plans the launch.
  Result<platform::LaunchOptions> prepareLaunch(std::int64_t port);
  // Opens the log, registers the child and creates the process with its output pipes. Nothing
  // (with the state already told) when a stop came first or the launch failed.
  std::optional<Launched> launch(platform::LaunchOptions options);
  // Reads the server's output until it exits, then gives its last output a bounded time and
  // settles the final state.
  void supervise(Launched server);

  void fail(const Status& error);
  // Ends the server's process tree; a failure is noted in tray.log.
  void endTree(platform::Process& process);
  // Writes one output line and applies the readiness rule, under mu_.
  void handleLine(std::string_view line);
  // Stores the state and wakes waitForState(); mu_ must be held. Gives the callback to call
  // once mu_ is released.
  StateCallback changeStateLocked(ServerState s);
  // Closes the log file; mu_ must be held.
  void closeLogLocked();

  const SupervisorHooks hooks_;
  const bool exitOnFailure_;
  std::atomic<std::int64_t> port_;
  const DesktopToken token_;
  std::string controlUrl_;
  StateCallback onState_;

  mutable std::mutex mu_;
  mutable std::condition_variable stateChanged_;     // notified at every change of state_
  std::shared_ptr<Child> registeredChild_;           // guarded by mu_
  ServerState state_ = ServerState::stopped;         // guarded by mu_
  bool stopRequested_ = false;                       // guarded by mu_; never cleared
  std::unique_ptr<platform::WritableFile> logFile_;  // guarded by mu_
  std::string record_;  // guarded by mu_: the line being logged, kept to reuse its memory
};

}  // namespace kb
