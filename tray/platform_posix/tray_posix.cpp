// The headless tray of the POSIX build (platform/tray.h): it keeps the menu in memory, writes
// each change of the tooltip (which mirrors the status label) as one line to standard error,
// and runs until destroy() or until SIGINT, SIGTERM or SIGHUP asks the program to close.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/tray.h"
#include "platform_posix/tray_posix_internal.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;

constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The signal handler's only way out: one byte into a process-wide pipe. The pipe is made once
// and never closed, so a handler still running on another thread after run() has put the old
// handlers back never writes into a descriptor that was closed and reused.
std::atomic<int> gSignalWriteFd{-1};

void onCloseSignal(int signo) {
  const int savedErrno = errno;
  const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  const unsigned char byte = static_cast<unsigned char>(signo);
  if (fd >= 0) [[maybe_unused]]
    const ssize_t n = ::write(fd, &byte, 1);
  errno = savedErrno;
}

}  // namespace
}  // namespace kb::platform

namespace kb::posix {

Result<int> closeSignalPipe() {
  static std::once_flag once;
  static int readFd = -1;
  static int error = 0;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    readFd = fds[0];
    platform::gSignalWriteFd.store(fds[1]);
  });
  if (readFd < 0) return posixError("tray: signal pipe", error);
  return readFd;
}

bool drainCloseSignals(int fd) {
  bool any = false;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

std::mutex& trayLoopMutex() {
  static std::mutex mu;
  return mu;
}

Result<int> beginTrayLoop(std::unique_lock<std::mutex>& loop) {
  loop = std::unique_lock(trayLoopMutex(), std::try_to_lock);
  if (!loop.owns_lock()) return Status::Error("tray: another tray loop is running");
  Result<int> signals = closeSignalPipe();
  if (!signals) return signals.status();
  drainCloseSignals(*signals);  // signals from before this loop were not meant for it
  return signals;
}

struct CloseSignalHandlers::State {
  struct sigaction previous[std::size(platform::kCloseSignals)]{};
  sigset_t previousMask;
};

CloseSignalHandlers::CloseSignalHandlers() : state_(std::make_unique<State>()) {
  struct sigaction action {};
  action.sa_handler = &platform::onCloseSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (std::size_t i = 0; i < std::size(platform::kCloseSignals); ++i) {
    ::sigaction(platform::kCloseSignals[i], &action, &state_->previous[i]);
    sigaddset(&unblock, platform::kCloseSignals[i]);
  }
  // This thread at least must be able to take them.
  pthread_sigmask(SIG_UNBLOCK, &unblock, &state_->previousMask);
}

CloseSignalHandlers::~CloseSignalHandlers() {
  for (std::size_t i = 0; i < std::size(platform::kCloseSignals); ++i) {
    ::sigaction(platform::kCloseSignals[i], &state_->previous[i], nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
}

std::string statusLine(const std::string& tooltip) {
  std::string line = tooltip;
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return line;
}

}  // namespace kb::posix

namespace kb::platform {
namespace {

using posix::CloseSignalHandlers;

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(UniqueFd wake) : wake_(std::move(wake)) {}

  // Nothing shows the icon; it is only checked, as every backend checks it.
  Status setIcon(const std::vector<std::uint8_t>& png) override { return checkPngImage(png); }

  Status setTooltip(const std::string& text) override {
    const std::string line = posix::statusLine(text);
    std::lock_guard lock(mu_);  // keeps the lines in the order of the changes
    if (line == tooltip_) return Status::Ok();
    tooltip_ = line;
    if (const int err = posix::writeAllFd(2, line + "\n"); err != 0) {
      return posixError("tray: write the status line", err);
    }
    return Status::Ok();
  }

  Status attachMenu(std::shared_ptr<Menu> menu) override {
    // Nothing shows the menu; it is kept so that its entries live as long as the tray.
    std::lock_guard lock(mu_);
    menu_ = std::move(menu);
    return Status::Ok();
  }

  Status show() override { return Status::Ok(); }

  Status run() override {
    std::unique_lock<std::mutex> loop;
    Result<int> signals = posix::beginTrayLoop(loop);
    if (!signals) return signals.status();

    CloseSignalHandlers handlers;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (destroyed_) return Status::Ok();
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {*signals, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return posixError("tray: wait", errno);
      if (fds[1].revents != 0 && posix::drainCloseSignals(*signals)) destroy();
    }
  }

  void destroy() override {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    destroyed_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void setSessionEndHandler(std::function<void()> /*handler*/) override {
    // A headless program learns of the session's end only through SIGTERM or SIGHUP, which
    // end the loop like destroy(); the exit sequence then does the clean-up.
  }
  // No icon to open and no place for notifications.
  void setActivateHandler(std::function<void()> /*handler*/) override {}
  void notify(TrayNotification /*notification*/) override {}

 private:
  const UniqueFd wake_;
  std::mutex mu_;  // guards the fields below
  bool destroyed_ = false;
  std::string tooltip_;
  std::shared_ptr<Menu> menu_;
};

}  // namespace

void holdCloseRequests() {
  sigset_t close;
  sigemptyset(&close);
  for (const int sig : kCloseSignals) sigaddset(&close, sig);
  pthread_sigmask(SIG_BLOCK, &close, nullptr);
}

Result<std::unique_ptr<Tray>> createHeadlessTray() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posixError("tray: eventfd", errno);
  return std::unique_ptr<Tray>(new HeadlessTray(std::move(wake)));
}

}  // namespace kb::platform
