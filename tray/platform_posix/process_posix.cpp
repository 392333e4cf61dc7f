// Child processes, pipes and system tools on POSIX systems (platform/process.h).
//
// Children are started with posix_spawn: standard input, output and error on the given pipes (or
// /dev/null), every other descriptor closed, every signal at its default and none blocked. A
// contained child is started by guard processes that hold its whole tree (see "Contained trees"
// below); it leads a process group of its own.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;

// ---- Pipes ----

class PosixPipeReader final : public PipeReader {
 public:
  PosixPipeReader(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    // The descriptor is non-blocking: the only place this thread blocks is poll(), which the
    // wake descriptor ends.
    while (!cancelled_.load()) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return 0;  // a read error ends the input
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
      if (fds[1].revents != 0) return 0;
    }
    return 0;
  }

  void cancel() override {
    cancelled_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  const UniqueFd fd_;  // closed only here, in the destructor, never under a reader
  const UniqueFd wake_;
  std::atomic<bool> cancelled_{false};
};

// The end of a pipe (or socket pair) that is a child's standard stream: held until the child is
// started with its copy, then closed here.
template <class Interface>
class ChildEnd final : public Interface {
 public:
  explicit ChildEnd(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

using PosixPipeWriter = ChildEnd<PipeWriter>;
// A child's standard input is one end of a socket pair rather than of a pipe: this program writes
// with MSG_NOSIGNAL, so a child that has gone makes the write fail instead of raising SIGPIPE.
using PosixStdinReader = ChildEnd<StdinReader>;

class PosixStdinWriter final : public StdinWriter {
 public:
  explicit PosixStdinWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  Status write(std::string_view data) override {
    while (!data.empty()) {
      if (!fd_) return Status::Error("write to a child's standard input: already closed");
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return posixError("write to a child's standard input", errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::Ok();
  }

  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// ---- Processes ----

// One more than the highest descriptor number this program can hold (at most 2^20), for loops
// that close or mark descriptors one by one.
int descriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::clamp<rlim_t>(files.rlim_cur, 1024, 1 << 20));
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 128;
}

// How a child ended, as every wait() of its Process gives it: the first call waits for the child
// and records the outcome; a call made meanwhile or later waits for that record.
class ExitOutcome {
 public:
  // Nothing when this call is the first, which is to wait for the child and record(); otherwise
  // the outcome, once the first call has recorded it.
  std::optional<Result<int>> takeTurn() {
    std::unique_lock lock(mu_);
    if (!waiting_ && !done_) {
      waiting_ = true;
      return std::nullopt;
    }
    cv_.wait(lock, [&] { return done_; });
    return outcome();
  }

  // Records how the child ended (its exit status, or why waiting for it failed), wakes the
  // calls waiting for it, and gives it.
  Result<int> record(std::optional<int> status, Status error) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      exitStatus_ = status;
      waitError_ = std::move(error);
    }
    cv_.notify_all();
    std::lock_guard lock(mu_);
    return outcome();
  }

  // Whether a wait() has begun (or ended).
  bool waitBegun() const {
    std::lock_guard lock(mu_);
    return waiting_ || done_;
  }

 private:
  Result<int> outcome() const {
    if (exitStatus_) return *exitStatus_;
    return waitError_;
  }

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool waiting_ = false;  // a wait() is under way
  bool done_ = false;     // exitStatus_ or waitError_ holds the outcome
  std::optional<int> exitStatus_;
  Status waitError_;  // why waiting for the child failed
};

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  ~PosixProcess() override {
    // Reaps a child that has already ended and was never waited for. A child that still runs
    // is left alone: blocking here could hang the caller.
    if (!outcome_.waitBegun()) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  std::int64_t pid() const override { return pid_; }

  Result<int> wait() override {
    if (std::optional<Result<int>> recorded = outcome_.takeTurn()) return *recorded;
    // First learn of the exit without reaping: while the child is a zombie its pid (and its
    // group id) can't be reused, so terminate() may still signal it safely until exited_ is set.
    siginfo_t info;
    for (;;) {
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno == EINTR) continue;
      return finish(std::nullopt, posixError("wait for process " + std::to_string(pid_), errno));
    }
    {
      std::lock_guard lock(mu_);
      exited_ = true;  // from here on, nothing signals this pid
    }
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno == EINTR) continue;
      return finish(std::nullopt, posixError("wait for process " + std::to_string(pid_), errno));
    }
    return finish(exitStatusOf(status), Status::Ok());
  }

  Status terminate(int /*exitCode*/) override {
    // A signal can't carry an exit code: the child ends by SIGKILL (status 137).
    return sendKill(pid_);
  }

  // Its tree is not held together: only the child itself can be reached.
  Status terminateTree() override { return sendKill(pid_); }

  bool treeContained() const override { return false; }

 private:
  Status sendKill(pid_t target) {
    std::lock_guard lock(mu_);
    if (!exited_) {
      // A zombie that nobody has waited for yet counts as finished as well.
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc == 0 && info.si_pid != 0) {
        exited_ = true;
      } else if (rc != 0 && errno == ECHILD) {
        exited_ = true;  // reaped elsewhere: the pid may belong to someone else by now
      }
    }
    if (exited_) return processFinishedError();
    if (::kill(target, SIGKILL) != 0) {
      return posixError("end process " + std::to_string(pid_), errno);
    }
    return Status::Ok();
  }

  Result<int> finish(std::optional<int> status, Status error) {
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    return outcome_.record(status, std::move(error));
  }

  const pid_t pid_;
  ExitOutcome outcome_;  // reaped: how the child ended
  std::mutex mu_;        // guards exited_
  bool exited_ = false;  // the child has ended; it may not be signalled any more
};

Status checkText(const std::string& what, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return Status::Error(what + " contains a NUL character");
  }
  return Status::Ok();
}

// RAII for the two spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

Result<PosixPipeWriter*> writerOf(PipeWriter* writer, const char* stream) {
  if (writer == nullptr) return static_cast<PosixPipeWriter*>(nullptr);
  auto* posixWriter = dynamic_cast<PosixPipeWriter*>(writer);
  if (posixWriter == nullptr || posixWriter->fd() < 0) {
    return Status::Error(std::string("the ") + stream +
                         " pipe was already given to another process");
  }
  return posixWriter;
}

Result<PosixStdinReader*> readerOf(StdinReader* reader) {
  if (reader == nullptr) return static_cast<PosixStdinReader*>(nullptr);
  auto* posixReader = dynamic_cast<PosixStdinReader*>(reader);
  if (posixReader == nullptr || posixReader->fd() < 0) {
    return Status::Error("the standard input pipe was already given to another process");
  }
  return posixReader;
}

}  // namespace

Result<StdinPipe> createStdinPipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return posixError("create pipe", errno);
  }
  UniqueFd childEnd(fds[0]);
  UniqueFd ourEnd(fds[1]);
  // One way only: what the child might write into its standard input goes nowhere.
  if (::shutdown(childEnd.get(), SHUT_WR) != 0 || ::shutdown(ourEnd.get(), SHUT_RD) != 0) {
    return posixError("create pipe", errno);
  }
  StdinPipe pipe;
  pipe.reader = std::make_unique<PosixStdinReader>(std::move(childEnd));
  pipe.writer = std::make_unique<PosixStdinWriter>(std::move(ourEnd));
  return pipe;
}

Result<Pipe> createPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return posixError("create pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // Only the reading end is non-blocking; the child writes in the usual blocking way.
  const int flags = ::fcntl(readEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return posixError("create pipe", errno);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posixError("create pipe", errno);
  Pipe pipe;
  pipe.reader = std::make_unique<PosixPipeReader>(std::move(readEnd), std::move(wake));
  pipe.writer = std::make_unique<PosixPipeWriter>(std::move(writeEnd));
  return pipe;
}

namespace {

// Checks the program and its arguments, which become a child's argv.
Status checkCommand(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return Status::Error("start process: no executable given");
  if (Status s = checkText("executable path", exe); !s) return s;
  for (const std::string& arg : args) {
    if (Status s = checkText("argument of " + exe, arg); !s) return s;
  }
  return Status::Ok();
}

// A child's argv and envp as exec takes them, prepared before any fork: the program as it is
// run, then its arguments; the environment given, or this program's. The pointers point into
// the strings, so it stays where it was made.
struct ChildCommand {
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ChildCommand() = default;
  ChildCommand(const std::string& program, const std::vector<std::string>& args,
               const std::optional<std::vector<std::string>>& environment) {
    set(program, args, environment);
  }
  ChildCommand(const ChildCommand&) = delete;
  ChildCommand& operator=(const ChildCommand&) = delete;

  void set(const std::string& program, const std::vector<std::string>& args,
           const std::optional<std::vector<std::string>>& environment) {
    argStrings.clear();
    argStrings.reserve(args.size() + 1);
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    envStrings = environment ? *environment : environmentEntries();
    argv = posix::cStringArray(argStrings);
    envp = posix::cStringArray(envStrings);
  }
};

// Checks what launchProcess() passes on: the command, the environment entries and the working
// directory, which must exist.
Status checkLaunchOptions(const LaunchOptions& options) {
  const std::string& exe = options.executable;
  if (Status s = checkCommand(exe, options.args); !s) return s;
  if (options.environment) {
    for (const std::string& entry : *options.environment) {
      if (Status s = checkText("environment entry for " + exe, entry); !s) return s;
    }
  }
  if (options.workingDirectory.empty()) return Status::Ok();
  const std::string& dir = options.workingDirectory;
  if (Status s = checkText("working directory", dir); !s) return s;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return posixError("start " + exe + ": working directory " + dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return posixError("start " + exe + ": working directory " + dir, ENOTDIR);
  }
  return Status::Ok();
}

// The descriptors of a child: standard input, output and error on the pipes (or /dev/null), every
// other one closed; and its working directory. 0 or an errno value.
int planDescriptors(posix_spawn_file_actions_t* actions, PosixStdinReader* stdinReader,
                    PosixPipeWriter* stdoutWriter, PosixPipeWriter* stderrWriter,
                    const std::string& workingDirectory) {
  int rc = stdinReader ? ::posix_spawn_file_actions_adddup2(actions, stdinReader->fd(), 0)
                       : ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdoutWriter ? ::posix_spawn_file_actions_adddup2(actions, stdoutWriter->fd(), 1)
                      : ::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = stderrWriter ? ::posix_spawn_file_actions_adddup2(actions, stderrWriter->fd(), 2)
                      : ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !workingDirectory.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions, workingDirectory.c_str());
  }
  // Everything is opened with O_CLOEXEC here; this also catches descriptors that libraries
  // opened without it.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return rc;
}

// The signals of a child: every one at its default and none blocked; and, when its tree is to
// be contained, a process group of its own. 0 or an errno value.
int planSignalsAndGroup(posix_spawnattr_t* attr, bool ownGroup) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  int rc = ::posix_spawnattr_setflags(attr, flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr, &noSignals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr, &allSignals);
  if (rc == 0 && ownGroup) rc = ::posix_spawnattr_setpgroup(attr, 0);
  return rc;
}

// Starts the child as planned, with its arguments and the given environment (or this
// program's).
Result<pid_t> spawn(const LaunchOptions& options, const SpawnSetup& setup) {
  ChildCommand command(options.executable, options.args, options.environment);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attr,
                               command.argv.data(), command.envp.data());
  if (rc != 0) return posixError("start " + options.executable, rc);
  return pid;
}

// ---- Contained trees ----
//
// A child whose tree is to be held together is not started by this program but by a guard, a
// forked copy of it that sits between the two, with a second guard above that one:
//
//   this program -> outer guard -> inner guard -> the child -> whatever the child starts
//
// Both guards are child subreapers, so a process of the tree whose parent goes (a double-forked
// daemon, a child that called setsid() and outlived its parent) is re-parented to the inner
// guard, or to the outer one once the inner one is gone; nothing of the tree can leave that way.
// The inner guard starts the child in a process group of its own, which it joins, reaps
// whatever ends and reports the child's exit status to this program; it ends every descendant
// when this program lets it go (the socket between them closes: the Process object went away or
// this program ended, by any means) or when this program is gone (a pidfd of it). The outer
// guard watches the same pidfd and the inner guard: when either ends it ends every descendant
// of its own. So killing this program, either guard first and then this program, or the child's
// whole process group, leaves nothing behind.
//
// The guards are plain fork()s, each with its own memory, so they make only async-signal-safe
// calls (system calls, posix_spawn whose setup was made before the fork); everything they use
// is prepared before it. Each keeps only its own few descriptors and ignores the signals that a
// terminal or a session sends its whole process group, so that it outlives this program long
// enough to end the tree. The outer guard leaves this program's process group for one of its
// own: a signal to the program's group does not reach both guards at once.

// What the guards are given, prepared before the fork.
struct GuardPlan {
  const SpawnSetup* setup;
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t program;  // this program
  int channel;    // the guard's end of the socket to this program
  int maxFd;      // every descriptor of this program is below it
};

// A message from the inner guard to this program; kStarted carries a pidfd of the child.
struct GuardReport {
  std::int32_t kind;
  std::int32_t value;  // kStarted: the child's id; kStartFailed: errno; kExited: its status
};
constexpr std::int32_t kStarted = 1;
constexpr std::int32_t kStartFailed = 2;
constexpr std::int32_t kExited = 3;
// What this program asks of the inner guard: end every descendant but keep going.
constexpr char kEndTreeCommand = 'T';
// How long a guard keeps ending descendants that keep appearing before it gives up.
constexpr long kSweepLimitMs = 1500;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

// The guard's side of things. Async-signal-safe throughout.

// A descriptor of the guard moved to 3 or above, where closing the standard ones leaves it.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void closeRange(unsigned first, unsigned last, int maxFd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Where close_range is missing or denied (older kernels, seccomp profiles), one by one.
  for (long fd = first; fd <= static_cast<long>(last) && fd < maxFd; ++fd)
    ::close(static_cast<int>(fd));
}

// Puts /dev/null on the standard descriptors and closes every other one but those of `keep`
// (each 3 or above): nothing of this program stays open in the guard, above all not the pipes
// whose end a reader waits for.
void keepOnly(int* keep, int count, int maxFd) {
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && devNull >= 0; ++fd) {
    if (fd != devNull) ::dup2(devNull, fd);
  }
  unsigned next = 3;
  for (int i = 0; i < count; ++i) {
    if (keep[i] < 3) continue;
    closeRange(next, static_cast<unsigned>(keep[i]) - 1, maxFd);
    next = static_cast<unsigned>(keep[i]) + 1;
  }
  closeRange(next, ~0U, maxFd);
}

// Every signal at its default (a handler of this program must not run here), those that a
// terminal or session sends a whole group ignored, and SIGCHLD blocked for the signalfd.
void guardSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &childSignal, nullptr);
}

long nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void drainSignals(int signalFd) {
  signalfd_siginfo info;
  while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

// Reaps every child that has ended. Gives true when `watched` was among them, its wait status in
// *status; *none tells whether no child at all is left.
bool reapEnded(pid_t watched, int* status, bool* none = nullptr) {
  bool found = false;
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid > 0) {
      if (pid == watched) {
        found = true;
        *status = st;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    if (none != nullptr) *none = pid < 0 && errno == ECHILD;
    return found;
  }
}

// Reads a whole number from text; gives where it ends.
const char* parseNumber(const char* p, const char* end, long* value) {
  *value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) *value = *value * 10 + (*p - '0');
  return p;
}

// The parent of a process from /proc/PID/stat, or -1.
long parentFromStat(const char* pidText) {
  char path[64] = "/proc/";
  std::size_t at = 6;
  for (const char* c = pidText; *c != '\0' && at < 50; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c != '\0'; ++c) path[at++] = *c;
  path[at] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  // "PID (NAME) STATE PPID ...": NAME may hold anything, so from its last ')'.
  const char* close = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] == ')') close = text + i;
  }
  if (close == nullptr || close + 4 >= text + n) return -1;
  long parent = -1;
  parseNumber(close + 4, text + n, &parent);
  return parent;
}

// killChildren() where the kernel keeps no list of children: every process of /proc whose parent
// is this guard.
int killChildrenFromProcesses() {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const long self = ::getpid();
  int count = 0;
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t n = ::getdents64(dir, entries, sizeof entries);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9' || parentFromStat(name) != self) continue;
      long pid = 0;
      parseNumber(name, name + 16, &pid);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++count;
    }
  }
  ::close(dir);
  return count;
}

// Sends SIGKILL to every child of this (single-threaded) guard; gives how many it has, ended or
// not, or -1 when they can't be found.
int killChildren() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return killChildrenFromProcesses();
  int count = 0;
  long pid = 0;
  bool inNumber = false;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    for (ssize_t i = 0; i <= n; ++i) {
      // The end of the input ends the last number as a space does.
      const char c = i < n ? buffer[i] : ' ';
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        inNumber = true;
      } else if (inNumber) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++count;
        pid = 0;
        inNumber = false;
      }
      if (i == n) break;
    }
    if (n <= 0) break;
  }
  ::close(fd);
  return count;
}

// Ends every descendant of this guard: its children, then those re-parented to it as their
// parents go, until it has no child left or kSweepLimitMs have passed. Gives true when `watched`
// was reaped on the way, its wait status in *status.
bool endDescendants(int signalFd, pid_t watched, int* status) {
  bool found = false;
  const long until = nowMs() + kSweepLimitMs;
  for (;;) {
    bool none = false;
    found = reapEnded(watched, status, &none) || found;
    if (none || nowMs() >= until) return found;
    killChildren();
    pollfd ended{signalFd, POLLIN, 0};
    ::poll(&ended, 1, 10);
    drainSignals(signalFd);
  }
}

void sendReport(int channel, std::int32_t kind, std::int32_t value, int passFd = -1) {
  GuardReport report{kind, value};
  iovec part{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void runInnerGuard(const GuardPlan& plan, int programFd, int signalFd) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // not inherited from the outer guard
  const int channel = aboveStandard(plan.channel);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, plan.path, &plan.setup->actions, &plan.setup->attr,
                               plan.argv, plan.envp);
  if (rc != 0) {
    sendReport(channel, kStartFailed, rc);
    ::_exit(0);
  }
  // A member of the child's group keeps its id from being reused while the guard lives.
  ::setpgid(0, child);
  const int childFd = pidfdOpen(child);  // the child is ours and not reaped: it is the right one
  if (childFd < 0) {
    const int err = errno;
    ::kill(child, SIGKILL);
    sendReport(channel, kStartFailed, err);
    ::_exit(0);  // the outer guard reaps the child
  }
  sendReport(channel, kStarted, child, childFd);
  int keep[] = {channel, programFd, signalFd};
  keepOnly(keep, 3, plan.maxFd);

  bool reported = false;
  int status = 0;
  const auto report = [&](bool ended) {
    if (ended && !reported) sendReport(channel, kExited, exitStatusOf(status));
    reported = reported || ended;
  };
  for (;;) {
    pollfd fds[3] = {{channel, POLLIN, 0}, {programFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    drainSignals(signalFd);
    report(reapEnded(child, &status));
    if (fds[1].revents != 0) break;  // this program has ended
    if (fds[0].revents != 0) {
      char command = 0;
      const ssize_t n = ::recv(channel, &command, 1, MSG_DONTWAIT);
      if (n == 1 && command == kEndTreeCommand) {
        report(endDescendants(signalFd, child, &status));
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        break;  // let go: the Process object went away, or this program ended
      }
    }
  }
  report(endDescendants(signalFd, child, &status));
  ::_exit(0);
}

[[noreturn]] void runOuterGuard(const GuardPlan& plan) {
  guardSignals();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::setpgid(0, 0);
  const int programFd = aboveStandard(pidfdOpen(plan.program));
  if (programFd < 0) {
    sendReport(plan.channel, kStartFailed, errno);  // ENOSYS: a kernel older than 5.3
    ::_exit(0);
  }
  if (::getppid() != plan.program) ::_exit(0);  // this program is gone already
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  const int signalFd = aboveStandard(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signalFd < 0) ::_exit(0);
  const pid_t inner = ::fork();
  if (inner == 0) runInnerGuard(plan, programFd, signalFd);
  int keep[] = {programFd, signalFd};
  keepOnly(keep, 2, plan.maxFd);  // the socket included: this program sees a failed fork
  int status = 0;
  while (inner > 0) {
    pollfd fds[2] = {{programFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    drainSignals(signalFd);
    if (fds[0].revents != 0 || reapEnded(inner, &status)) break;
  }
  endDescendants(signalFd, -1, &status);
  ::_exit(0);
}

// This program's side.

// Waits for one report of the inner guard; false at the end of the socket or after an error.
bool receiveReport(int channel, GuardReport* report, UniqueFd* passed, int timeoutMs = -1) {
  for (;;) {
    if (timeoutMs >= 0) {
      pollfd ready{channel, POLLIN, 0};
      const int n = ::poll(&ready, 1, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    iovec part{report, sizeof *report};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof *report)) return false;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        if (passed != nullptr) {
          passed->reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
    return true;
  }
}

// Reaps a guard, waiting up to `limitMs` for it to end; one that does not is left to the
// system.
void reapGuard(pid_t guard, int limitMs) {
  // Woken by the guard's end (its pidfd), not by sampling: the guard is ours and not reaped
  // yet, so the pid still names it.
  const UniqueFd ended(pidfdOpen(guard));
  if (ended) {
    pollfd gone{ended.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&gone, 1, static_cast<int>(left.count()) + 1) >= 0 ||
          errno != EINTR) {
        break;
      }
    }
    while (::waitpid(guard, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    return;
  }
  for (int waited = 0;; ++waited) {  // no pidfds: the guard is sampled
    const pid_t r = ::waitpid(guard, nullptr, WNOHANG);
    if (r == guard || (r < 0 && errno != EINTR) || waited >= limitMs) return;
    ::usleep(1000);
  }
}

// A child started by its guards. Its id stays valid for this program through a pidfd, whoever
// reaps it.
class ContainedProcess final : public Process {
 public:
  ContainedProcess(pid_t pid, UniqueFd pidfd, UniqueFd channel, pid_t outerGuard)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        channel_(std::move(channel)),
        outerGuard_(outerGuard) {}

  // Lets the guards go: they end whatever is left of the tree, and end.
  ~ContainedProcess() override {
    channel_.reset();
    reapGuard(outerGuard_, 2000);
  }

  std::int64_t pid() const override { return pid_; }

  Result<int> wait() override {
    if (std::optional<Result<int>> recorded = outcome_.takeTurn()) return *recorded;
    GuardReport report{};
    while (receiveReport(channel_.get(), &report, nullptr)) {
      if (report.kind == kExited) return outcome_.record(report.value, Status::Ok());
    }
    // The inner guard is gone without a word (killed): the outer one ends the tree; should it be
    // gone as well, what this program can still reach ends here.
    endReachable();
    pollfd ended{pidfd_.get(), POLLIN, 0};
    int n;
    while ((n = ::poll(&ended, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
      return outcome_.record(std::nullopt,
                             Status::Error("process " + std::to_string(pid_) +
                                           " did not end after its guard was killed"));
    }
    return outcome_.record(128 + SIGKILL, Status::Ok());
  }

  Status terminate(int /*exitCode*/) override {
    // A signal can't carry an exit code: the child ends by SIGKILL (status 137).
    if (exited() || (pidfdKill(pidfd_.get()) != 0 && errno == ESRCH)) return processFinishedError();
    return Status::Ok();
  }

  Status terminateTree() override {
    const bool finished = exited() || (pidfdKill(pidfd_.get()) != 0 && errno == ESRCH);
    // Whatever the child left running ends as well, even when it has ended itself.
    const char command = kEndTreeCommand;
    const bool asked = ::send(channel_.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    if (!asked) endReachable();
    if (finished) return processFinishedError();
    return Status::Ok();
  }

  bool treeContained() const override { return true; }

 private:
  bool exited() const {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1;
  }

  // Without the inner guard: the child's group (its id is still the child's while the child
  // runs) and the child itself.
  void endReachable() {
    if (!exited()) ::kill(-pid_, SIGKILL);
    pidfdKill(pidfd_.get());
  }

  const pid_t pid_;
  const UniqueFd pidfd_;  // of the child; closed only in the destructor
  UniqueFd channel_;      // the socket to the inner guard; closed only in the destructor
  const pid_t outerGuard_;
  ExitOutcome outcome_;
};

// Starts the child through its guards (see above) and waits for the inner guard's word that it
// runs.
Result<std::unique_ptr<Process>> startContained(const LaunchOptions& options,
                                                const SpawnSetup& setup) {
  const std::string context = "start " + options.executable;
  ChildCommand command(options.executable, options.args, options.environment);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return posixError(context, errno);
  }
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  const GuardPlan plan{&setup,
                       options.executable.c_str(),
                       command.argv.data(),
                       command.envp.data(),
                       ::getpid(),
                       theirs.get(),
                       descriptorLimit()};
  const pid_t outer = ::fork();
  if (outer == 0) runOuterGuard(plan);
  if (outer < 0) return posixError(context, errno);
  theirs.reset();

  GuardReport report{};
  UniqueFd pidfd;
  // The start takes what an exec takes; the bound only keeps a hung guard from hanging this.
  if (receiveReport(ours.get(), &report, &pidfd, 30000) && report.kind == kStarted && pidfd) {
    return std::unique_ptr<Process>(
        new ContainedProcess(report.value, std::move(pidfd), std::move(ours), outer));
  }
  ours.reset();  // the guards end whatever was started
  reapGuard(outer, 2000);
  if (report.kind == kStartFailed) return posixError(context, report.value);
  return Status::Error(context + ": its guard process ended before it started");
}

}  // namespace

Result<std::unique_ptr<Process>> launchProcess(const LaunchOptions& options) {
  if (Status s = checkLaunchOptions(options); !s) return s;
  Result<PosixPipeWriter*> stdoutWriter = writerOf(options.stdoutPipe, "standard output");
  if (!stdoutWriter) return stdoutWriter.status();
  Result<PosixPipeWriter*> stderrWriter = writerOf(options.stderrPipe, "standard error");
  if (!stderrWriter) return stderrWriter.status();
  Result<PosixStdinReader*> stdinReader = readerOf(options.stdinPipe);
  if (!stdinReader) return stdinReader.status();

  SpawnSetup setup;
  int rc = planDescriptors(&setup.actions, *stdinReader, *stdoutWriter, *stderrWriter,
                           options.workingDirectory);
  if (rc == 0) rc = planSignalsAndGroup(&setup.attr, options.containTree);
  if (rc != 0) return posixError("start " + options.executable, rc);
  Result<std::unique_ptr<Process>> process = Status::Error("not started");
  if (options.containTree) {
    process = startContained(options, setup);
  } else if (Result<pid_t> pid = spawn(options, setup); pid) {
    process = std::unique_ptr<Process>(new PosixProcess(*pid));
  } else {
    process = pid.status();
  }
  if (!process) return process.status();

  // The child has its copies; ours would keep the pipes from ever reporting their end.
  if (*stdinReader) (*stdinReader)->close();
  if (*stdoutWriter) (*stdoutWriter)->close();
  if (*stderrWriter) (*stderrWriter)->close();
  return process;
}

Result<int> runTool(const std::string& name, const std::vector<std::string>& args) {
  const std::optional<std::string> path = posix::findExecutable(name);
  if (!path) return Status::Error(StatusCode::not_found, "tool not found: " + name);
  LaunchOptions options;
  options.executable = *path;
  options.args = args;
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  if (!process) return process.status();
  return (*process)->wait();
}

namespace {

// Everything a detached program is started with, prepared before the first fork: between fork
// and exec only async-signal-safe calls are allowed. Filled in place (argv and envp point into
// the strings).
struct DetachedLaunch {
  std::string path;
  ChildCommand command;  // this program's environment
  int maxFd = 65536;     // descriptors below this are marked close-on-exec without close_range()
  int execFd = -1;       // when set: the file to run, inherited as descriptor 3
};

// A plain name is looked up on the search path; a path is tried as it is, so that exec reports
// why it can't run.
Status prepareDetached(const std::string& executable, const std::vector<std::string>& args,
                       DetachedLaunch& launch) {
  launch.path = executable;
  if (executable.find('/') == std::string::npos) {
    const std::optional<std::string> found = posix::findExecutable(executable);
    if (!found) {
      return Status::Error(StatusCode::not_found,
                           "start " + executable + ": not found on the search path");
    }
    launch.path = *found;
  }
  launch.command.set(launch.path, args, std::nullopt);
  launch.maxFd = descriptorLimit();
  return Status::Ok();
}

// Tells the starting process why the start failed: one errno value through the status pipe.
void reportStartError(int statusFd, int err) {
  [[maybe_unused]] const ssize_t n = ::write(statusFd, &err, sizeof err);
}

// The detached program's own process, right after fork: every signal at its default and none
// blocked, the standard descriptors on /dev/null, every other one closed at exec; then exec.
[[noreturn]] void execDetached(const DetachedLaunch& launch, int statusFd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // Opened without O_CLOEXEC, so that its copies on 0, 1 and 2 stay; when it is none of them
  // itself, the close-on-exec marking below closes it with the rest.
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && devNull >= 0; ++fd) {
    if (fd != devNull) ::dup2(devNull, fd);
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < launch.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (launch.execFd >= 0) {
    // The file to run stays open in the program as 3 (a script's interpreter opens it again
    // through /proc/self/fd/3); dup2 clears close-on-exec on its copy. The status pipe moves
    // out of the way first, should it be 3 itself.
    if (statusFd == 3) statusFd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
    const bool kept =
        launch.execFd == 3 ? ::fcntl(3, F_SETFD, 0) == 0 : ::dup2(launch.execFd, 3) == 3;
    if (!kept) {
      reportStartError(statusFd, errno);
      ::_exit(127);
    }
  }
  ::execve(launch.path.c_str(), launch.command.argv.data(), launch.command.envp.data());
  reportStartError(statusFd, errno);  // exec failed, so the status pipe is still open
  ::_exit(127);
}

// The middle child: a new session, one more fork, and out, so that the program is adopted by
// init and never becomes a zombie of ours.
[[noreturn]] void runMiddleChild(const DetachedLaunch& launch, int statusFd) {
  ::setsid();
  const pid_t child = ::fork();
  if (child == 0) execDetached(launch, statusFd);
  if (child < 0) reportStartError(statusFd, errno);
  ::_exit(0);
}

// Reaps the middle child and reads the status pipe to its end: nothing when exec worked (the
// pipe closed with it), else exec's errno value.
Status awaitExec(pid_t middle, const UniqueFd& statusRead, const std::string& path) {
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof execError)) return posixError("start " + path, execError);
  if (n < 0) return posixError("start " + path, errno);
  return Status::Ok();
}

// Starts the prepared program: a middle child that forks it in a new session and leaves, so
// that it is adopted by init. Reports exec's failure.
Status runDetached(DetachedLaunch& launch, const std::string& shownPath) {
  // Reports the program's exec failure (an errno value); reaches its end once exec worked.
  int statusFds[2];
  if (::pipe2(statusFds, O_CLOEXEC) != 0) return posixError("start " + shownPath, errno);
  UniqueFd statusRead(statusFds[0]);
  UniqueFd statusWrite(statusFds[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return posixError("start " + shownPath, errno);
  if (middle == 0) {
    statusRead.reset();
    runMiddleChild(launch, statusWrite.get());
  }
  statusWrite.reset();
  return awaitExec(middle, statusRead, shownPath);
}

}  // namespace

Status startDetached(const std::string& executable, const std::vector<std::string>& args,
                     bool /*hideWindow*/) {
  if (Status s = checkCommand(executable, args); !s) return s;
  DetachedLaunch launch;
  if (Status s = prepareDetached(executable, args, launch); !s) return s;
  return runDetached(launch, launch.path);
}

}  // namespace kb::platform

namespace kb::posix {

std::unique_ptr<platform::PipeWriter> adoptPipeWriter(UniqueFd fd) {
  return std::make_unique<platform::PosixPipeWriter>(std::move(fd));
}

Status startDetachedFromFd(int fd, const std::string& shownPath,
                           const std::vector<std::string>& args) {
  if (Status s = platform::checkCommand(shownPath, args); !s) return s;
  platform::DetachedLaunch launch;
  if (Status s = platform::prepareDetached(shownPath, args, launch); !s) return s;
  launch.path = "/proc/self/fd/3";
  launch.execFd = fd;
  return platform::runDetached(launch, shownPath);
}

}  // namespace kb::posix
