// Child processes, pipes and system tools on POSIX systems (platform/process.h).
//
// Children are started with posix_spawn: standard input, output and error on the given pipes (or
// /dev/null), every other descriptor closed, every signal at its default and none blocked. A
// contained child leads its own process group, so that the whole group can be ended with one
// kill(-pgid, SIGKILL).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/posix_util.h"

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

class PosixPipeWriter final : public PipeWriter {
 public:
  explicit PosixPipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// A child's standard input is one end of a socket pair rather than of a pipe: this program writes
// with MSG_NOSIGNAL, so a child that has gone makes the write fail instead of raising SIGPIPE.
class PosixStdinReader final : public StdinReader {
 public:
  explicit PosixStdinReader(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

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

// The group guard of a child that leads its own process group: a small process that joins the
// group and waits on a pipe whose only writing end this program keeps. When that end closes
// (the Process object goes away, or this program ends by any means: SIGKILL and crashes
// included), the guard ends the whole group, itself with it. Being a member, it also keeps the
// group's id from being reused while it waits.
//
// It is started as posix_spawn starts its children, with clone(CLONE_VM) on a stack of its own,
// so that no page table is copied on the way to the server's output; like such a child it makes
// raw system calls only (no libc state, no sanitizer hooks). That is also why its descriptors
// are plain numbers handled by those calls, not UniqueFd owners: nothing of the C library or of
// this program's C++ code runs in it.
constexpr std::size_t kGuardStackSize = 64 * 1024;

struct GuardArgs {  // at the top of the guard's stack, which outlives the guard
  int readFd;
  pid_t group;
  int maxFd;  // every descriptor of this program is below it
};

struct KernelSigaction {  // the kernel's struct sigaction for rt_sigaction
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Not instrumented: it runs in another process on this one's memory, where a sanitizer's
// bookkeeping would be another thread's.
__attribute__((no_sanitize("address", "thread", "undefined"))) int guardMain(void* arg) {
  const auto* args = static_cast<const GuardArgs*>(arg);
  const int readFd = args->readFd;
  if (::syscall(SYS_setpgid, 0, args->group) != 0) ::syscall(SYS_exit_group, 0);  // group gone
  KernelSigaction ignore{};
  ignore.handler = SIG_IGN;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
  }
  if (readFd != 3) ::syscall(SYS_dup3, readFd, 3, 0);
  const long devNull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR, 0);
  for (int fd = 0; fd <= 2 && devNull >= 0; ++fd) {
    if (devNull != fd) ::syscall(SYS_dup3, devNull, fd, 0);
  }
  // Nothing else of this program stays open here: above all not its copy of the pipe's writing
  // end, which would keep the pipe from closing when the program is gone. Where close_range is
  // missing or denied (older kernels, seccomp profiles), one by one.
  if (::syscall(SYS_close_range, 4, ~0U, 0) != 0) {
    for (int fd = 4; fd < args->maxFd; ++fd) ::syscall(SYS_close, fd);
  }
  char byte;
  while (::syscall(SYS_read, 3, &byte, 1) < 0) {  // EINTR only: the pipe is ours
  }
  ::syscall(SYS_kill, 0, SIGKILL);
  ::syscall(SYS_exit_group, 0);
  return 0;
}

// A started guard: the writing end of its pipe, its process id and its stack.
class GroupGuard {
 public:
  GroupGuard() = default;
  GroupGuard(UniqueFd writeEnd, pid_t pid, void* stack)
      : writeEnd_(std::move(writeEnd)), pid_(pid), stack_(stack) {}
  GroupGuard(GroupGuard&& o) noexcept
      : writeEnd_(std::move(o.writeEnd_)),
        pid_(std::exchange(o.pid_, -1)),
        stack_(std::exchange(o.stack_, nullptr)) {}
  GroupGuard& operator=(GroupGuard&& o) noexcept {
    GroupGuard old(std::move(*this));
    writeEnd_ = std::move(o.writeEnd_);
    pid_ = std::exchange(o.pid_, -1);
    stack_ = std::exchange(o.stack_, nullptr);
    return *this;
  }
  // Releases the guard, which then ends whatever is left of the group, and reaps it. It ends
  // at once; should it not within a second, it is left to the system (with its stack).
  ~GroupGuard() {
    writeEnd_.reset();
    if (pid_ <= 0) return;
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = ::waitpid(pid_, nullptr, __WALL | WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        ::munmap(stack_, kGuardStackSize);
        return;
      }
      ::usleep(1000);
    }
  }

 private:
  UniqueFd writeEnd_;
  pid_t pid_ = -1;
  void* stack_ = nullptr;
};

// One more than the highest descriptor number this program can hold (at most 2^20), for loops
// that close or mark descriptors one by one.
int descriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::clamp<rlim_t>(files.rlim_cur, 1024, 1 << 20));
}

Result<GroupGuard> startGroupGuard(pid_t group) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return posixError("start the process group guard", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  void* stack = ::mmap(nullptr, kGuardStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return posixError("start the process group guard", errno);
  char* top = static_cast<char*>(stack) + kGuardStackSize;
  auto* args = reinterpret_cast<GuardArgs*>(top - 64);
  args->readFd = readEnd.get();
  args->group = group;
  args->maxFd = descriptorLimit();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer can't follow a process that shares this one's memory: a plain fork there.
  const pid_t pid = ::fork();
  if (pid == 0) guardMain(args);
#else
  const pid_t pid = ::clone(&guardMain, top - 128, CLONE_VM | SIGCHLD, args);
#endif
  if (pid < 0) {
    const int e = errno;
    ::munmap(stack, kGuardStackSize);
    return posixError("start the process group guard", e);
  }
  return GroupGuard(std::move(writeEnd), pid, stack);
}

int exitStatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 128;
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, bool leadsGroup, GroupGuard groupGuard)
      : pid_(pid), leadsGroup_(leadsGroup), groupGuard_(std::move(groupGuard)) {}

  // groupGuard_ (a member, destroyed after this body) then ends whatever of the group is left.
  ~PosixProcess() override {
    // Reaps a child that has already ended and was never waited for. A child that still runs
    // is left alone: blocking here could hang the caller.
    std::lock_guard lock(mu_);
    if (!done_ && !reaping_) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  std::int64_t pid() const override { return pid_; }

  Result<int> wait() override {
    {
      std::unique_lock lock(mu_);
      if (reaping_ || done_) {
        cv_.wait(lock, [&] { return done_; });
        return result();
      }
      reaping_ = true;
    }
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

  Status terminateTree() override { return sendKill(leadsGroup_ ? -pid_ : pid_); }

  bool treeContained() const override { return leadsGroup_; }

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
      done_ = true;
      exitStatus_ = status;
      waitError_ = std::move(error);
    }
    cv_.notify_all();
    std::lock_guard lock(mu_);
    return result();
  }

  Result<int> result() const {
    if (exitStatus_) return *exitStatus_;
    return waitError_;
  }

  const pid_t pid_;
  const bool leadsGroup_;
  GroupGuard groupGuard_;  // only for a child that leads its group
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool reaping_ = false;  // a wait() is under way
  bool exited_ = false;   // the child has ended; it may not be signalled any more
  bool done_ = false;     // reaped; exitStatus_ or waitError_ holds the outcome
  std::optional<int> exitStatus_;
  Status waitError_;  // why waiting for the child failed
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

// The strings of a child's argv: the program as it is run, then its arguments.
std::vector<std::string> argvStrings(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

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
  std::vector<std::string> argStrings = argvStrings(options.executable, options.args);
  std::vector<std::string> envStrings =
      options.environment ? *options.environment : environmentEntries();
  std::vector<char*> argv = posix::cStringArray(argStrings);
  std::vector<char*> envp = posix::cStringArray(envStrings);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attr,
                               argv.data(), envp.data());
  if (rc != 0) return posixError("start " + options.executable, rc);
  return pid;
}

// Places a child that leads its own group under a group guard. Without one its tree could
// outlive this program, so when the guard can't start, the group is ended and the child reaped.
Result<GroupGuard> guardGroup(pid_t leader) {
  Result<GroupGuard> started = startGroupGuard(leader);
  if (!started) {
    ::kill(-leader, SIGKILL);
    while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return started;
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
  Result<pid_t> pid = spawn(options, setup);
  if (!pid) return pid.status();

  // The child has its copies; ours would keep the pipes from ever reporting their end.
  if (*stdinReader) (*stdinReader)->close();
  if (*stdoutWriter) (*stdoutWriter)->close();
  if (*stderrWriter) (*stderrWriter)->close();
  GroupGuard guard;
  if (options.containTree) {
    Result<GroupGuard> started = guardGroup(*pid);
    if (!started) return started.status();
    guard = std::move(*started);
  }
  return std::unique_ptr<Process>(new PosixProcess(*pid, options.containTree, std::move(guard)));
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
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int maxFd = 65536;  // descriptors below this are marked close-on-exec without close_range()
  int execFd = -1;    // when set: the file to run, inherited as descriptor 3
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
  launch.argStrings = argvStrings(launch.path, args);
  launch.envStrings = environmentEntries();
  launch.argv = posix::cStringArray(launch.argStrings);
  launch.envp = posix::cStringArray(launch.envStrings);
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
  ::execve(launch.path.c_str(), launch.argv.data(), launch.envp.data());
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
