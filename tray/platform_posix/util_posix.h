// Shared pieces of the POSIX backend: a move-only file descriptor owner, errno turned into a
// Status once at the edge, interruption-safe reads and writes, and a descriptor that another
// thread can close while a call waits on it. Included only by files of this folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/unique_owner.h"

namespace kb::platform {
class PipeWriter;
}

namespace kb::posix {

// Owns one file descriptor; closes it on destruction (never retried on EINTR: the descriptor
// is gone either way). -1 is "none".
struct FdTraits {
  using Handle = int;
  static constexpr int invalid() { return -1; }
  static void close(int fd);
};
using UniqueFd = base::UniqueOwner<FdTraits>;

// Closes the descriptor now, for callers that report close()'s outcome (a file system may
// report a failed write only there): 0, or the errno value. EINTR counts as success, as in
// FdTraits: the descriptor is gone and the data was handed over. `fd` holds nothing afterwards.
int closeReportingError(UniqueFd& fd);

// The system's text for an errno value ("No such file or directory").
std::string errnoText(int err);
// The kind of error an errno value tells: ENOENT and ENOTDIR not_found, EEXIST and EADDRINUSE
// already_exists, ETIMEDOUT deadline_exceeded, ECONNREFUSED, ECONNRESET and EPIPE unavailable,
// anything else unknown.
StatusCode errnoKind(int err);
// "context: text" for the errno value, of its kind (errnoKind).
Status posixError(std::string_view context, int err);

// write() until all bytes are written, retrying on EINTR. Returns 0 or the errno value.
int writeAllFd(int fd, std::string_view data);

// Searches the directories of $PATH (absolute entries only, never the working directory;
// "/usr/bin:/bin" when PATH is unset or empty) for an executable regular file of that name, in
// the order of searchPathCandidates (base/path.h). A name holding "/" is taken as it is when
// absolute, and never found when relative.
std::optional<std::string> findExecutable(const std::string& name);

// Starts the file open at `fd` (a regular file, e.g. an installer held since its check) as a
// detached program: a new session, every signal at its default, the standard streams on
// /dev/null, this program's environment and working directory. The program inherits the
// descriptor as 3 and runs as /proc/self/fd/3, so exactly the opened file starts, whatever
// `shownPath` names by then; argv[0] is `shownPath`. Returns once exec has succeeded.
Status startDetachedFromFd(int fd, const std::string& shownPath,
                           const std::vector<std::string>& args);

// The writing end of a pipe of this program's own making (its reading end stays with the
// caller), as a platform::PipeWriter for launchProcess's standard output or error.
std::unique_ptr<platform::PipeWriter> adoptPipeWriter(UniqueFd fd);

// Turns the strings into a NULL-terminated array of pointers into them (for exec and spawn).
// The strings must outlive the array.
std::vector<char*> cStringArray(std::vector<std::string>& strings);

// The Exec value of a desktop entry that runs exactly this program without arguments: the path
// quoted by the desktop entry rules, then escaped as a string value. Fails on invalid UTF-8 and
// on control characters that a desktop entry can't hold.
Result<std::string> desktopExecValue(const std::string& program);

// What the autostart entry starts for the program at `executable`: for an installed program
// (<prefix>/lib/kestrelbay/kestrelbay, beside which the installer writes the launcher
// <prefix>/bin/kestrelbay) the launcher, which starts whichever version is whole at login, also
// after an update cut short; for any other program, or when that launcher is not an executable
// file, the program itself.
std::string autostartProgram(const std::string& executable);

// A descriptor that one or more threads wait on with poll() while another thread may close()
// it: close() wakes every waiter through an eventfd, and the descriptor itself is closed once
// no thread is inside a call on it, so its number is never reused under a waiting thread.
class WakeableFd {
 public:
  enum class Wait { ready, timeout, closed };

  // Takes ownership of fd. Fails when the wake descriptor can't be made.
  static Result<std::unique_ptr<WakeableFd>> create(UniqueFd fd);
  ~WakeableFd();

  // A borrowed use of the descriptor, valid while the Use lives; get() is -1 after close().
  class Use {
   public:
    explicit Use(WakeableFd& owner);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int get() const { return fd_; }
    // Waits for the events (POLLIN, POLLOUT) or close(); timeout: nullopt waits without limit.
    Result<Wait> wait(short events, std::optional<std::chrono::milliseconds> timeout);

   private:
    WakeableFd& owner_;
    int fd_;
  };

  // Wakes every waiter and refuses new uses; calls `beforeWake` (shutdown() for sockets)
  // with the descriptor first. Idempotent.
  void close(void (*beforeWake)(int fd) = nullptr);
  bool closed() const;

 private:
  WakeableFd(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  mutable std::mutex mu_;  // guards fd_, users_ and closed_
  UniqueFd fd_;
  int users_ = 0;
  bool closed_ = false;
  const UniqueFd wake_;
};

}  // namespace kb::posix
