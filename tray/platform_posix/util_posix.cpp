// Shared pieces of the POSIX backend (util_posix.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/path.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

// Turns descriptor calls into errno values or a Status, finds programs on PATH, and lets one
// thread close a descriptor that others poll. For that last part, a Use counts itself in under the
// mutex, polls without holding it, and counts itself out when destroyed. close() sets a flag and
// signals an eventfd that every wait polls beside the real descriptor. The real one is then closed
// by close() itself or, if uses remain, by the last of them.
void FdTraits::close(int fd) { ::close(fd); }

int closeReportingError(UniqueFd& fd) {
  if (!fd) return EBADF;
  // Ownership is given up before the call, so the destructor can't close the same number again
  // after another thread has been handed it.
  if (::close(fd.release()) == 0 || errno == EINTR) return 0;
  return errno;
}

std::string errnoText(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(err);
  return text;
}

// The kinds of error the core tells apart. Parallel by design to windowsErrorKind in
// platform_windows/util_windows.cpp: the same kinds from the other system's codes.
StatusCode errnoKind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return StatusCode::not_found;
    case EEXIST:
    case EADDRINUSE:
      return StatusCode::already_exists;
    case ETIMEDOUT:
      return StatusCode::deadline_exceeded;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
      return StatusCode::unavailable;
    default:
      return StatusCode::unknown;
  }
}

Status posixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += errnoText(err);
  return Status::Error(errnoKind(err), std::move(message));
}

int writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be partial: if 4 of 10 bytes are taken, the next round offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular file test matters because a directory with search permission passes X_OK too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (name.front() != '/' || !isExecutableFile(name)) return std::nullopt;
    return name;
  }
  const std::optional<std::string> pathVar = platform::getEnv("PATH");
  const std::string searchPath = pathVar && !pathVar->empty() ? *pathVar : "/usr/bin:/bin";
  for (const std::string& candidate :
       searchPathCandidates(searchPath, {name}, platform::pathStyle())) {
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<char*> cStringArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // A short string keeps its text inside the object itself, so resizing the vector or changing a
  // string afterwards can leave these pointers dangling.
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// ---- WakeableFd ----

Result<std::unique_ptr<WakeableFd>> WakeableFd::create(UniqueFd fd) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posixError("eventfd", errno);
  return std::unique_ptr<WakeableFd>(new WakeableFd(std::move(fd), std::move(wake)));
}

WakeableFd::~WakeableFd() = default;

WakeableFd::Use::Use(WakeableFd& owner) : owner_(owner), fd_(-1) {
  std::lock_guard lock(owner_.mu_);
  // Leaves fd_ at -1 and the use uncounted; the destructor tests the same -1 to skip the
  // decrement.
  if (owner_.closed_) return;
  ++owner_.users_;
  fd_ = owner_.fd_.get();
}

WakeableFd::Use::~Use() {
  if (fd_ < 0) return;
  std::lock_guard lock(owner_.mu_);
  if (--owner_.users_ == 0 && owner_.closed_) owner_.fd_.reset();
}

Result<WakeableFd::Wait> WakeableFd::Use::wait(short events,
                                               std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return Wait::closed;
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps interrupted polls from extending the total wait.
  const std::optional<Clock::time_point> until =
      timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int ms = -1;
    if (until) {
      // Rounding up turns 0.4 ms left into 1; rounding down would spin on zero timeouts until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      // The cap, about 12 days, keeps the value within int; a longer wait just loops again.
      ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {owner_.wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("poll", errno);
    }
    // Checked first, so close() wins when the descriptor is ready as well.
    if (fds[1].revents != 0) return Wait::closed;
    if (fds[0].revents != 0) return Wait::ready;  // POLLHUP and POLLERR too: the call reports them
    if (until && Clock::now() >= *until) return Wait::timeout;
  }
}

void WakeableFd::close(void (*beforeWake)(int fd)) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Runs with mu_ held, so the callback must not call back into this object.
  if (beforeWake != nullptr && fd_) beforeWake(fd_.get());
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the eventfd stays readable and wakes every waiter,
  // including one that has yet to reach poll().
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  if (users_ == 0) fd_.reset();
}

bool WakeableFd::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kb::posix
