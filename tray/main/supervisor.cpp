/*
 * Runs the server as a child process and tracks its state from launch to end. start() goes through
 * it in one blocking pass: beginLaunch() decides whether to go on, prepareLaunch() builds the
 * options, launch() creates the process, and supervise() copies its output to the log until it has
 * ended. stop() may come from another thread at any point of this. The two meet under mu_, which
 * guards the state, the stop request, the registered child and the log file. State callbacks are
 * called after mu_ is released.
 */
#include "main/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "base/bounded_thread.h"
#include "base/text.h"
#include "main/build_info.h"
#include "main/config.h"
#include "main/runtime_dir.h"
#include "platform/desktop.h"

namespace kb {
namespace {

constexpr char kLogFileName[] = "tray.log";

std::string logPath(const std::string& dataDir) {
  return joinPath({dataDir, kLogFileName}, platform::pathStyle());
}

// Creates the data directory and opens tray.log for appending: not in a directory that others
// could change, and never through a symbolic link in the log's place.
Result<std::unique_ptr<platform::WritableFile>> openLog(const std::string& dataDir) {
  if (Status s = prepareDataDir(dataDir); !s) return s;
  return platform::openForAppend(logPath(dataDir), 0600);
}

// "PATH=/bin" gives "PATH" and "=C:=C:\x" gives "=C:". An entry without a further "=" counts as a
// name as a whole, because substr() then takes everything.
std::string envName(const std::string& entry, bool ignoreCase) {
  // Windows keeps per-drive entries such as "=C:=C:\x"; their name starts after the first "=".
  const auto eq = entry.find('=', 1);
  std::string name = entry.substr(0, eq);
  return ignoreCase ? asciiLower(name) : name;
}

}  // namespace

SupervisorHooks defaultSupervisorHooks() {
  SupervisorHooks h;
  h.resolveRuntimeDir = [] { return resolveRuntimeDir(); };
  h.dataDir = appDataDir;
  h.showFatalError = platform::showFatalError;
  h.exitProcess = [](int code) {
    // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  h.environment = platform::environmentEntries;
  return h;
}

// The last entry of a name wins, and the survivors keep their order. With ignoreCase, {"PATH=a",
// "Port=1"} and {"PORT=2"} give last = {path: 0, port: 2}, so the result is "PATH=a", "PORT=2";
// with case respected all three stay.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase) {
  std::vector<std::string> all = inherited;
  all.insert(all.end(), extra.begin(), extra.end());
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < all.size(); ++i) last[envName(all[i], ignoreCase)] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last[envName(all[i], ignoreCase)] == i) out.push_back(all[i]);
  }
  return out;
}

// Opens the log anew for each line, apart from the handle that takes the server's output, so it
// works with or without a running server and needs no lock. If the log can't be opened, the
// message is dropped.
void appendFailureLine(const std::string& dataDir, const std::string& message) {
  auto log = openLog(dataDir);
  if (!log.ok()) return;
  (void)(*log)->write(platform::localTimeRfc3339(std::chrono::system_clock::now()) + ": " +
                      message + "\n");
  (void)(*log)->close();
}

platform::LaunchOptions planServerLaunch(const ServerLaunchInputs& in) {
  std::vector<std::string> own = {
      "KESTRELBAY_PORT=" + std::to_string(in.port),
      "KESTRELBAY_NO_OPEN=1",
      std::string(updater::kTokenVariable) + "=" + in.token,
      "KESTRELBAY_DESKTOP_CONTROL_URL=" + in.controlUrl,
  };
  if (!in.bundledPluginRepository.empty()) {
    own.push_back("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=" + in.bundledPluginRepository);
  }
  own.push_back("KESTRELBAY_PLUGIN_CATALOG_URL=" + in.pluginCatalogUrl);

  platform::LaunchOptions options;
  options.executable = joinPath({in.runtimeDir, in.executableName}, in.style);
  // The script must stay the first argument: prepareLaunch() checks args.front() as the server's
  // path.
  options.args = {joinPath({in.runtimeDir, "dist", "server.js"}, in.style)};
  options.workingDirectory = in.runtimeDir;
  // Own entries go second so that they win over inherited ones of the same name, such as a
  // KESTRELBAY_PORT already set in this program's environment.
  options.environment = mergeEnvironment(in.inheritedEnvironment, own, in.envNamesIgnoreCase);
  options.hideWindow = true;
  options.containTree = true;
  return options;
}

Supervisor::Supervisor(std::int64_t port, bool exitOnFailure, updater::DesktopToken token,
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

// The caller holds mu_ and must call the returned callback only after releasing it: a callback
// that asks currentState(), as TrayMenu::showState() does, takes mu_ again.
Supervisor::StateCallback Supervisor::changeStateLocked(ServerState s) {
  state_ = s;
  stateChanged_.notify_all();
  return onState_;
}

void Supervisor::closeLogLocked() {
  if (logFile_) (void)logFile_->close();
  logFile_.reset();
}

// Another thread may change the state between the unlock and the callback, so callbacks can arrive
// out of order.
void Supervisor::setState(ServerState s) {
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = changeStateLocked(s);
  }
  if (cb) cb(s);
}

// Gives true at once if the state is already the wanted one, and false at the deadline. A state
// that is entered and left again before this thread wakes can be missed.
bool Supervisor::waitForState(ServerState want, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return stateChanged_.wait_until(lock, deadline, [&] { return state_ == want; });
}

// The log line and the error state come first, so both are in place before the message and the
// exit. Without exitOnFailure_ the program goes on in the error state.
void Supervisor::fail(const Status& error) {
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
    // A registered child or an earlier stop() makes start() return with no state change and no
    // callback.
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
  in.pluginCatalogUrl = releaseUrl(ReleaseAddress::pluginCatalog);
  // An unset variable becomes an empty string, for which planServerLaunch() adds no entry.
  in.bundledPluginRepository =
      platform::getEnv("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY").value_or(std::string());
  in.inheritedEnvironment = hooks_.environment();
  in.envNamesIgnoreCase = platform::envNamesIgnoreCase();
  platform::LaunchOptions options = planServerLaunch(in);
  if (!platform::pathExists(options.executable)) {
    return Status::Error("runtime executable missing: " + options.executable);
  }
  if (!platform::pathExists(options.args.front())) {
    return Status::Error("server missing: " + options.args.front());
  }
  return options;
}

std::optional<Supervisor::Launched> Supervisor::launch(platform::LaunchOptions options) {
  Result<platform::Pipe> out = platform::createPipe();
  // The second pipe is tried only after the first succeeded; otherwise err takes over the first
  // one's error, so the single check below covers both.
  Result<platform::Pipe> err = out ? platform::createPipe() : Result<platform::Pipe>(out.status());
  if (!err) {
    fail(err.status());
    return std::nullopt;
  }
  // These are borrowed pointers: out and err must keep the writers until launchProcess() has
  // returned.
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();

  auto log = openLog(hooks_.dataDir());
  auto child = std::make_shared<Child>();
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    // stop() sets the flag under the same lock. Either it is seen here and no process is created,
    // or the child is registered first and the check after the launch sees it.
    if (!stopRequested_) {
      registeredChild_ = child;
      // Without a log the server still runs; handleLine() then skips the writing but still looks
      // for the readiness marker.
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
      // Takes the registration back, since beginLaunch() refuses to start while a child is
      // registered.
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
    // A stop() before this point found no process and leaves the ending to stopNow; one after it
    // finds the process and ends it itself. Even a server ended here is returned, so that
    // supervise() waits for it and sets the final state.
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

// The reader threads use `server` by reference, so both must be joined before its readers are
// reset.
void Supervisor::supervise(Launched server) {
  // Readers; each ends with its pipe, so that a finished server's last output is read.
  BoundedThread outThread([&] { consume(*server.out); });
  BoundedThread errThread([&] { consume(*server.err); });

  const Result<int> exit = server.process->wait();
  const bool exitedCleanly = exit.ok() && *exit == 0;
  // One deadline serves both waits: with a limit of 2 s, an output that takes 1.5 s leaves 0.5 s
  // for the other. A descendant that still holds a writing end could keep a pipe open, so reading
  // is cancelled before the joins.
  const auto drained = std::chrono::steady_clock::now() + hooks_.drainLimit;
  outThread.waitUntil(drained);
  errThread.waitUntil(drained);
  server.out->cancel();
  server.err->cancel();
  outThread.join();
  errThread.join();
  server.out.reset();
  server.err.reset();

  bool wasStopping;
  {
    std::lock_guard lock(mu_);
    // A server ended by stop() may well report a failing exit code, so the state decides too: code
    // 3 gives error while running, but stopped while stopping.
    wasStopping = state_ == ServerState::stopping;
    registeredChild_.reset();
    closeLogLocked();
  }
  setState(exitedCleanly || wasStopping ? ServerState::stopped : ServerState::error);
}

// Only asks for the end and doesn't wait for it: the stopped state comes later, from the thread in
// start(). The request is kept even when nothing runs, which bars later starts.
void Supervisor::stop() {
  std::shared_ptr<platform::Process> process;
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    if (registeredChild_ && registeredChild_->process) {
      // The shared copy keeps the process object alive for endTree() even if supervise() drops the
      // registration meanwhile.
      process = registeredChild_->process;
    } else if (state_ != ServerState::starting) {
      return;  // nothing runs, and nothing will be launched any more
    }
    // A launch under way without its process yet sees the request before it creates one, or
    // ends the one it has just created.
    cb = changeStateLocked(ServerState::stopping);
  }
  if (cb) cb(ServerState::stopping);
  // Done without mu_, which the reader threads need for every line they handle.
  if (process) endTree(*process);
}

void Supervisor::endTree(platform::Process& process) {
  const Status s = process.terminateTree();
  // A server that has just ended by itself leaves nothing to end.
  if (!s.ok() && s.code() != StatusCode::failed_precondition) {
    appendFailureLine(hooks_.dataDir(), "could not end the server's processes: " + s.message());
  }
}

updater::Readiness Supervisor::updateReadiness() const {
  return updater::queryReadiness(currentState(), port(), token_);
}

// Called from both reader threads; mu_ keeps their lines apart and guards the shared buffer
// record_.
void Supervisor::handleLine(std::string_view line) {
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    if (logFile_) {
      record_.assign(line);
      record_ += '\n';
      (void)logFile_->write(record_);
    }
    // The marker counts only while starting, so a repeated one reports nothing and a late one
    // can't turn stopping back into running.
    if (state_ == ServerState::starting && line.find(kReadinessMarker) != std::string_view::npos) {
      cb = changeStateLocked(ServerState::running);
    }
  }
  if (cb) cb(ServerState::running);
}

// Passes on each line without its "\n" or "\r\n"; "a\n\nb" gives "a", "" and "b". The view points
// into a reused buffer and is valid only during the call.
void readLines(platform::PipeReader& reader, const std::function<void(std::string_view)>& onLine) {
  std::string line;
  line.reserve(4096);
  char buffer[4096];
  bool pending = false;  // bytes after the last line feed
  for (;;) {
    const std::size_t n = reader.read(buffer, sizeof buffer);
    if (n == 0) break;
    std::string_view rest(buffer, n);
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view piece = rest.substr(0, feed);
      while (!piece.empty()) {
        // A full line is held until more of it comes: a carriage return right after it is kept
        // back (a line feed may still take it away), anything else sends the full line out, so
        // that an overlong line goes out in pieces.
        if (line.size() == kMaxLineBytes && piece.front() == '\r') {
          line.push_back('\r');
          piece.remove_prefix(1);
          pending = true;
          continue;
        }
        // The line may be one byte over the limit here, by a carriage return that no line feed
        // followed. The first kMaxLineBytes go out and that byte starts the next piece.
        if (line.size() >= kMaxLineBytes) {
          onLine(std::string_view(line).substr(0, kMaxLineBytes));
          line.erase(0, kMaxLineBytes);
        }
        const std::size_t take = std::min(piece.size(), kMaxLineBytes - line.size());
        line.append(piece.data(), take);
        piece.remove_prefix(take);
        pending = true;
      }
      // The unfinished line stays in `line`, and the next read continues it.
      if (feed == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
      line.clear();
      pending = false;
      rest.remove_prefix(feed + 1);
    }
  }
  // Output that ends without a line feed still gives its last line: "a\nb" gives "a" and "b",
  // while "a\n" gives only "a".
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
  }
}

void Supervisor::consume(platform::PipeReader& reader) {
  readLines(reader, [this](std::string_view line) { handleLine(line); });
}

}  // namespace kb
