#include "main/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "main/config.h"
#include "main/runtime_dir.h"
#include "main/settings.h"
#include "platform/desktop.h"

namespace kb {
namespace {

constexpr char kLogFileName[] = "tray.log";

std::string logPath(const std::string& dataDir) {
  return joinPath({dataDir, kLogFileName}, platform::pathStyle());
}

// Creates the data directory (errors ignored) and opens tray.log for appending.
Result<std::unique_ptr<platform::WritableFile>> openLog(const std::string& dataDir) {
  (void)platform::makeDirectories(dataDir, 0700);
  return platform::openForAppend(logPath(dataDir), 0600);
}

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
    std::fflush(nullptr);
    std::_Exit(code);
  };
  h.environment = platform::environmentEntries;
  return h;
}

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

void appendFailureLine(const std::string& dataDir, const std::string& message) {
  auto log = openLog(dataDir);
  if (!log.ok()) return;
  (void)(*log)->write(platform::localTimeRfc3339(std::chrono::system_clock::now()) + ": " +
                      message + "\n");
  (void)(*log)->close();
}

Result<std::string> newDesktopToken() {
  std::uint8_t raw[32];
  if (Status s = platform::randomBytes(raw, sizeof raw); !s.ok()) return s;
  return base64UrlEncodeUnpadded(raw, sizeof raw);
}

Supervisor::Supervisor(std::int64_t port, bool exitOnFailure, SupervisorHooks hooks)
    : hooks_(std::move(hooks)), exitOnFailure_(exitOnFailure), port_(port) {}

Supervisor::~Supervisor() = default;

std::string Supervisor::currentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

Supervisor::StateCallback Supervisor::changeStateLocked(const std::string& s) {
  state_ = s;
  stateChanged_.notify_all();
  return onState_;
}

void Supervisor::closeLogLocked() {
  if (logFile_) (void)logFile_->close();
  logFile_.reset();
}

void Supervisor::setState(const std::string& s) {
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    cb = changeStateLocked(s);
  }
  if (cb) cb(s);
}

bool Supervisor::waitForState(const std::string& want, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  return stateChanged_.wait_until(lock, deadline, [&] { return state_ == want; });
}

void Supervisor::fail(const Status& error) {
  appendFailureLine(hooks_.dataDir(), error.message());
  setState(state::kError);
  if (exitOnFailure_) {
    hooks_.showFatalError("Kestrelbay could not start", error.message());
    hooks_.exitProcess(1);
  }
}

void Supervisor::start(std::int64_t port) {
  {
    std::lock_guard lock(mu_);
    if (cmd_ || stopRequested_) return;
    port_.store(port);
  }
  setState(state::kStarting);

  auto dir = hooks_.resolveRuntimeDir();
  if (!dir.ok()) return fail(dir.status());
  const PathStyle style = platform::pathStyle();
  const std::string exe = joinPath({*dir, platform::runtimeExecutableName()}, style);
  const std::string script = joinPath({*dir, "dist", "server.js"}, style);
  if (!platform::pathExists(exe)) return fail(Status::Error("runtime executable missing: " + exe));
  if (!platform::pathExists(script)) return fail(Status::Error("server missing: " + script));

  if (token_.empty()) {
    auto token = newDesktopToken();
    if (!token) return fail(token.status());
    token_ = std::move(*token);
  }

  std::vector<std::string> extra = {
      "KESTRELBAY_PORT=" + std::to_string(port),
      "KESTRELBAY_NO_OPEN=1",
      "KESTRELBAY_DESKTOP_TOKEN=" + token_,
      "KESTRELBAY_DESKTOP_CONTROL_URL=" + controlURL_,
  };
  if (auto repo = platform::getEnv("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY");
      repo && !repo->empty()) {
    extra.push_back("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=" + *repo);
  }
  extra.push_back("KESTRELBAY_PLUGIN_CATALOG_URL=" + resolvedPluginCatalogURL());

  platform::LaunchOptions options;
  options.executable = exe;
  options.args = {script};
  options.workingDirectory = *dir;
  options.environment =
      mergeEnvironment(hooks_.environment(), extra, platform::envNamesIgnoreCase());
  options.hideWindow = true;
  options.containTree = true;

  auto out = platform::createPipe();
  if (!out.ok()) return fail(out.status());
  auto err = platform::createPipe();
  if (!err.ok()) return fail(err.status());
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();

  auto log = openLog(hooks_.dataDir());
  auto child = std::make_shared<Child>();
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!stopRequested_) {
      cmd_ = child;
      logFile_ = log.ok() ? std::move(*log) : nullptr;
      registered = true;
    }
  }
  if (!registered) {  // stopped before the server existed: none is created
    if (log.ok()) (void)(*log)->close();
    return setState(state::kStopped);
  }

  auto created = platform::launchProcess(options);
  // This program's copies of the writing ends go now, so each pipe ends with the server's tree.
  out->writer.reset();
  err->writer.reset();
  if (!created.ok()) {
    out->reader.reset();
    err->reader.reset();
    {
      std::lock_guard lock(mu_);
      cmd_.reset();
      closeLogLocked();
    }
    return fail(created.status());
  }
  std::shared_ptr<platform::Process> process = std::move(*created);
  bool stopNow;
  {
    std::lock_guard lock(mu_);
    child->process = process;
    stopNow = stopRequested_;  // a stop that came while the process was being created
  }
  if (stopNow) (void)process->terminateTree();
  if (options.containTree && !process->treeContained()) {
    appendFailureLine(hooks_.dataDir(),
                      "the server runs without a job object (this program already runs in a job "
                      "that does not allow another); Quit ends its processes through taskkill");
  }

  // Readers; each says when its pipe has ended so that a finished server's last output is read.
  std::mutex doneMu;
  std::condition_variable doneCv;
  int readersDone = 0;
  auto reader = [&](platform::PipeReader* pipe) {
    consume(*pipe);
    std::lock_guard lock(doneMu);
    ++readersDone;
    doneCv.notify_all();
  };
  std::thread outThread(reader, out->reader.get());
  std::thread errThread(reader, err->reader.get());

  const Result<int> exit = process->wait();
  const bool exitedCleanly = exit.ok() && *exit == 0;

  {
    std::unique_lock lock(doneMu);
    doneCv.wait_for(lock, hooks_.drainLimit, [&] { return readersDone == 2; });
  }
  out->reader->cancel();
  err->reader->cancel();
  outThread.join();
  errThread.join();
  out->reader.reset();
  err->reader.reset();

  bool wasStopping;
  {
    std::lock_guard lock(mu_);
    wasStopping = state_ == state::kStopping;
    cmd_.reset();
    closeLogLocked();
  }
  setState(exitedCleanly || wasStopping ? state::kStopped : state::kError);
}

void Supervisor::stop() {
  std::shared_ptr<platform::Process> process;
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    if (cmd_ && cmd_->process) {
      process = cmd_->process;
    } else if (state_ != state::kStarting) {
      return;  // nothing runs, and nothing will be launched any more
    }
    // A launch under way without its process yet sees the request before it creates one, or
    // ends the one it has just created.
    cb = changeStateLocked(state::kStopping);
  }
  if (cb) cb(state::kStopping);
  if (process) (void)process->terminateTree();
}

updater::Readiness Supervisor::updateReadiness() const {
  return updater::queryReadiness(currentState(), port(), token_);
}

void Supervisor::handleLine(std::string_view line) {
  StateCallback cb;
  {
    std::lock_guard lock(mu_);
    if (logFile_) {
      record_.assign(line);
      record_ += '\n';
      (void)logFile_->write(record_);
    }
    if (state_ == state::kStarting && line.find(kReadinessMarker) != std::string_view::npos) {
      cb = changeStateLocked(state::kRunning);
    }
  }
  if (cb) cb(state::kRunning);
}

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
        if (line.size() >= kMaxLineBytes) {
          onLine(std::string_view(line).substr(0, kMaxLineBytes));
          line.erase(0, kMaxLineBytes);
        }
        const std::size_t take = std::min(piece.size(), kMaxLineBytes - line.size());
        line.append(piece.data(), take);
        piece.remove_prefix(take);
        pending = true;
      }
      if (feed == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
      line.clear();
      pending = false;
      rest.remove_prefix(feed + 1);
    }
  }
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
  }
}

void Supervisor::consume(platform::PipeReader& reader) {
  readLines(reader, [this](std::string_view line) { handleLine(line); });
}

}  // namespace kb
