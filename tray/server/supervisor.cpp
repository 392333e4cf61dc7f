/*
 * Carries the library server through one launch, from finding its files to settling its last
 * state. start() does this on the calling thread and returns only when the server has ended, while
 * two reader threads pass its output to handleLine(), which logs it and notices readiness. stop()
 * can arrive at any point; the stop request and the registered child, both under mu_, decide
 * whether stop() or the launch itself ends the process. State changes are stored under the lock
 * and told to the callback after it is released.
 */
#include "server/supervisor.h"

#include <cstdio>
#include <cstdlib>

#include "base/bounded_thread.h"
#include "platform/desktop.h"
#include "server/launch_plan.h"
#include "server/output_lines.h"
#include "server/tray_log.h"

namespace kb {

SupervisorHooks systemSupervisorHooks(RuntimeSearch search, std::function<std::string()> dataDir,
                                      std::function<std::string()> pluginCatalogUrl) {
  SupervisorHooks h;
  h.resolveRuntimeDir = [search] { return resolveRuntimeDir(search); };
  h.dataDir = std::move(dataDir);
  h.pluginCatalogUrl = std::move(pluginCatalogUrl);
  h.showFatalError = platform::showFatalError;
  h.exitProcess = [](int code) {
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  h.environment = platform::environmentEntries;
  return h;
}

Supervisor::Supervisor(std::int64_t port, bool exitOnFailure, DesktopToken token,
                       SupervisorHooks hooks)
    : hooks_(std::move(hooks)),
      exitOnFailure_(exitOnFailure),
      port_(port),
      token_(std::move(token)) {}

Supervisor::~Supervisor() = default;

ServerState Supervisor::currentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

Supervisor::StateCallback Supervisor::changeStateLocked(ServerState s) {
  state_ = s;
  stateChanged_.notify_all();
  return onState_;
}

void Supervisor::closeLogLocked() {
  if (logFile_) (void)logFile_->close();
  logFile_.reset();
}

void Supervisor::setState(ServerState s) {
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = changeStateLocked(s);
  }
  // Called without the lock because mu_ is not recursive: a callback that asks currentState()
  // would otherwise deadlock.
  if (cb) cb(s);
}

bool Supervisor::waitForState(ServerState want, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // Only the state at the moment of waking is compared, so a state that is entered and left again
  // quickly can be missed.
  return stateChanged_.wait_until(lock, deadline, [&] { return state_ == want; });
}

void Supervisor::fail(const Status& error) {
  // With the system's hooks exitProcess does not return, so the log line, the state and the dialog
  // must all come before it.
  appendFailureLine(hooks_.dataDir(), error.message());
  setState(ServerState::error);
  if (exitOnFailure_) {
    hooks_.showFatalError("Kestrelbay could not start", error.message());
    hooks_.exitProcess(1);
  }
}

void Supervisor::start(std::int64_t port) {
  if (!beginLaunch(port)) return;
  Result<platform::LaunchOptions> plan = prepareLaunch(port);
  if (!plan) return fail(plan.status());
  std::optional<Launched> server = launch(std::move(*plan));
  if (server) supervise(std::move(*server));
}

bool Supervisor::beginLaunch(std::int64_t port) {
  {
    std::lock_guard lock(mu_);
    if (registeredChild_ || stopRequested_) return false;
    port_.store(port);
  }
  setState(ServerState::starting);
  return true;
}

Result<platform::LaunchOptions> Supervisor::prepareLaunch(std::int64_t port) {
  Result<std::string> dir = hooks_.resolveRuntimeDir();
  if (!dir) return dir.status();
  ServerLaunchInputs in;
  in.runtimeDir = *dir;
  in.executableName = platform::runtimeExecutableName();
  in.style = platform::pathStyle();
  in.port = port;
  in.token = token_.text();
  in.controlUrl = controlUrl_;
  in.pluginCatalogUrl = hooks_.pluginCatalogUrl();
  in.bundledPluginRepository =
      platform::getEnv("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY").value_or(std::string());
  in.inheritedEnvironment = hooks_.environment();
  in.envNamesIgnoreCase = platform::envNamesIgnoreCase();
  platform::LaunchOptions options = planServerLaunch(in);
  if (!platform::pathExists(options.executable)) {
    return Status::Error("runtime executable missing: " + options.executable);
  }
  // The first argument is taken to be the server's script. planServerLaunch must therefore supply
  // at least one, since front() of an empty container is undefined.
  if (!platform::pathExists(options.args.front())) {
    return Status::Error("server missing: " + options.args.front());
  }
  return options;
}

std::optional<Supervisor::Launched> Supervisor::launch(platform::LaunchOptions options) {
  Result<platform::Pipe> out = platform::createPipe();
  // A failure of the first pipe is handed on as the second one's status, so a single test covers
  // both.
  Result<platform::Pipe> err = out ? platform::createPipe() : Result<platform::Pipe>(out.status());
  if (!err) {
    fail(err.status());
    return std::nullopt;
  }
  // The options only borrow the writing ends; out and err own them and must keep them until
  // launchProcess has returned.
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();

  auto log = openLog(hooks_.dataDir());
  auto child = std::make_shared<Child>();
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    // The test and the registration share one locked section. A stop() that came earlier is seen
    // here, and a later one finds the child registered or the state still "starting".
    if (!stopRequested_) {
      registeredChild_ = child;
      // A log that cannot be opened does not stop the launch; logFile_ stays null and handleLine()
      // writes nothing.
      logFile_ = log.ok() ? std::move(*log) : nullptr;
      registered = true;
    }
  }
  if (!registered) {  // stopped before the server existed: none is created
    if (log.ok()) (void)(*log)->close();
    setState(ServerState::stopped);
    return std::nullopt;
  }

  auto created = platform::launchProcess(options);
  // This program's copies of the writing ends go now, so each pipe ends with the server's tree.
  out->writer.reset();
  err->writer.reset();
  if (!created) {
    {
      std::lock_guard lock(mu_);
      // Without this the child that never came to life would make every later start() return at
      // once.
      registeredChild_.reset();
      closeLogLocked();
    }
    fail(created.status());
    return std::nullopt;
  }
  std::shared_ptr<platform::Process> process = std::move(*created);
  bool stopNow;
  {
    std::lock_guard lock(mu_);
    // Storing the process and reading the request under one lock leaves no gap: a stop() before
    // this point found no process, so this thread ends it, and a later stop() finds it and does so
    // itself.
    child->process = process;
    stopNow = stopRequested_;  // a stop that came while the process was being created
  }
  if (stopNow) endTree(*process);
  if (options.containTree && !process->treeContained()) {
    appendFailureLine(hooks_.dataDir(),
                      "the server runs without a job object (this program already runs in a job "
                      "that does not allow another); Quit ends its processes through taskkill");
  }
  return Launched{std::move(process), std::move(out->reader), std::move(err->reader)};
}

void Supervisor::supervise(Launched server) {
  // Readers; each ends with its pipe, so that a finished server's last output is read.
  BoundedThread outThread([&] { consume(*server.out); });
  BoundedThread errThread([&] { consume(*server.err); });

  const Result<int> exit = server.process->wait();
  const bool exitedCleanly = exit.ok() && *exit == 0;
  // One deadline serves both waits, so with the default limit of one second they take about one
  // second together, not two.
  const auto drained = std::chrono::steady_clock::now() + hooks_.drainLimit;
  outThread.waitUntil(drained);
  errThread.waitUntil(drained);
  // A process the server left behind may still hold a writing end, and that pipe would not end by
  // itself. Cancelling lets the joins return.
  server.out->cancel();
  server.err->cancel();
  outThread.join();
  errThread.join();
  server.out.reset();
  server.err.reset();

  bool wasStopping;
  {
    std::lock_guard lock(mu_);
    // Read before the final state replaces it. An exit code of 1 counts as an error for a running
    // server but as "stopped" after stop(), where a forced end is expected.
    wasStopping = state_ == ServerState::stopping;
    // Unregistered before the final state is told, so whoever reacts to that state finds no child
    // left that would block start().
    registeredChild_.reset();
    closeLogLocked();
  }
  setState(exitedCleanly || wasStopping ? ServerState::stopped : ServerState::error);
}

void Supervisor::stop() {
  std::shared_ptr<platform::Process> process;
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    // Set even when nothing runs, so that a later start() is refused.
    stopRequested_ = true;
    if (registeredChild_ && registeredChild_->process) {
      // This copy keeps the process object alive for endTree() even if supervise() finishes in the
      // meantime and drops the child.
      process = registeredChild_->process;
    } else if (state_ != ServerState::starting) {
      return;  // nothing runs, and nothing will be launched any more
    }
    // A launch under way without its process yet sees the request before it creates one, or
    // ends the one it has just created.
    cb = changeStateLocked(ServerState::stopping);
  }
  if (cb) cb(ServerState::stopping);
  // The state already says "stopping" here. Ending the tree first could let supervise() see the
  // forced exit while still "running" and report an error.
  if (process) endTree(*process);
}

void Supervisor::endTree(platform::Process& process) {
  const Status s = process.terminateTree();
  // A server that has just ended by itself leaves nothing to end.
  if (!s.ok() && s.code() != StatusCode::failed_precondition) {
    appendFailureLine(hooks_.dataDir(), "could not end the server's processes: " + s.message());
  }
}

Readiness Supervisor::updateReadiness() const {
  // The state is a snapshot taken before the question, and mu_ is free while the server is asked,
  // so output handling and stop() are not held up.
  return queryReadiness(currentState(), port(), token_);
}

void Supervisor::handleLine(std::string_view line) {
  StateCallback cb;
  {
    // Both reader threads come through here; the lock keeps each line together with its newline in
    // the log and protects the shared record_.
    std::lock_guard lock(mu_);
    if (logFile_) {
      record_.assign(line);
      record_ += '\n';
      (void)logFile_->write(record_);
    }
    // Only "starting" can become "running". A marker that arrives after stop() must not undo
    // "stopping", and a repeated one does not call the callback again.
    if (state_ == ServerState::starting && line.find(kReadinessMarker) != std::string_view::npos) {
      cb = changeStateLocked(ServerState::running);
    }
  }
  if (cb) cb(ServerState::running);
}

void Supervisor::consume(platform::PipeReader& reader) {
  readLines(reader, [this](std::string_view line) { handleLine(line); });
}

}  // namespace kb
