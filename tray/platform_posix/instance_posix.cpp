// Requests between starts of the program on POSIX systems (platform/desktop.h): a Unix socket
// beside the single-instance lock, private to the user.
//
// The tray that holds the lock binds "kestrelbay-tray.sock" (replacing a file a tray that ended
// without clean-up left: only the lock's holder binds, so any file there is stale), makes it
// 0600 and takes one connection at a time on its own thread. A connection carries one request
// line and one answer line; both ends check the other's user with SO_PEERCRED, and every read
// and write is bounded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocketName = "kestrelbay-tray.sock";
// How long the listener waits for a request line and for its answer to be taken.
constexpr auto kServeLimit = std::chrono::seconds(1);

// The directory of the lock: $XDG_RUNTIME_DIR, else the fallback.
std::string instanceDirectory(const std::string& fallbackDirectory) {
  const std::optional<std::string> runtimeDir = getEnv("XDG_RUNTIME_DIR");
  if (runtimeDir && !runtimeDir->empty()) return *runtimeDir;
  return fallbackDirectory;
}

Result<sockaddr_un> socketAddress(const std::string& fallbackDirectory) {
  const std::string dir = instanceDirectory(fallbackDirectory);
  if (dir.empty()) {
    return Status::Error(StatusCode::unavailable,
                         "no directory for the instance socket: XDG_RUNTIME_DIR is not set");
  }
  const std::string path = joinPath({dir, kSocketName}, PathStyle::posix);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Status::Error("the instance socket's path is too long for a Unix socket: " + path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`, the deadline passes (false) or, when `wake` is
// given, `wake` becomes readable (false).
bool waitFor(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(fds, wake >= 0 ? 2 : 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wake >= 0 && fds[1].revents != 0) return false;
    return true;
  }
}

// Reads one line of at most kMaxInstanceWord bytes (without its line end) from the non-blocking
// socket; nothing when it is longer, ends first, or the deadline passes.
std::optional<std::string> readLine(int fd, Clock::time_point deadline, int wake = -1) {
  std::string line;
  for (;;) {
    char buf[kMaxInstanceWord + 2];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      line.append(buf, static_cast<std::size_t>(n));
      const auto end = line.find('\n');
      if (end != std::string::npos) {
        if (end + 1 != line.size()) return std::nullopt;  // one line, nothing after it
        line.pop_back();
        return line;
      }
      if (line.size() > kMaxInstanceWord) return std::nullopt;
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!waitFor(fd, POLLIN, deadline, wake)) return std::nullopt;
  }
}

bool writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

bool peerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

class SocketListener final : public InstanceListener {
 public:
  SocketListener(UniqueFd socket, UniqueFd wakeRead, UniqueFd wakeWrite, std::string path,
                 struct stat bound, InstanceRequestHandler handler)
      : socket_(std::move(socket)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        path_(std::move(path)),
        bound_(bound),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { loop(); });
  }

  ~SocketListener() override {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &one, 1);
    thread_.join();
    // The name goes with the listener, unless something else has taken it meanwhile.
    struct stat now {};
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == bound_.st_dev &&
        now.st_ino == bound_.st_ino) {
      ::unlink(path_.c_str());
    }
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer) serve(peer.get());
    }
  }

  void serve(int peer) {
    if (!peerIsThisUser(peer)) return;  // another user's request: dropped, unanswered
    const auto deadline = Clock::now() + kServeLimit;
    const std::optional<std::string> request = readLine(peer, deadline, wakeRead_.get());
    if (!request || !isInstanceWord(*request)) return;
    const std::string answer = handler_(*request);
    if (!isInstanceWord(answer)) return;
    (void)writeAll(peer, answer + "\n", Clock::now() + kServeLimit);
  }

  const UniqueFd socket_;
  const UniqueFd wakeRead_;
  const UniqueFd wakeWrite_;
  const std::string path_;
  const struct stat bound_;
  const InstanceRequestHandler handler_;
  std::thread thread_;  // owned; joined by the destructor
};

}  // namespace

Result<std::unique_ptr<InstanceListener>> listenForInstanceRequests(
    const std::string& fallbackDirectory, InstanceRequestHandler handler) {
  Result<sockaddr_un> addr = socketAddress(fallbackDirectory);
  if (!addr) return addr.status();
  const std::string path = addr->sun_path;
  const std::string dir = instanceDirectory(fallbackDirectory);
  // Nobody else may create or replace names in the directory, or the socket's mode would not
  // keep it private.
  struct stat dirStat {};
  if (::lstat(dir.c_str(), &dirStat) != 0) return posixError("instance socket: " + dir, errno);
  if (!S_ISDIR(dirStat.st_mode) || dirStat.st_uid != ::geteuid() ||
      (dirStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error("instance socket: " + dir +
                         " is not a directory that only this user can write to");
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return posixError("instance socket", errno);
  // Only the lock's holder gets here: a file of that name is left from a tray that ended
  // without removing it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return posixError("instance socket: remove the stale " + path, errno);
  }
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return posixError("instance socket: bind " + path, errno);
  }
  struct stat bound {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0 ||
      ::listen(sock.get(), 4) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return posixError("instance socket: " + path, err);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return posixError("instance socket: wake pipe", err);
  }
  return std::unique_ptr<InstanceListener>(new SocketListener(
      std::move(sock), UniqueFd(wake[0]), UniqueFd(wake[1]), path, bound, std::move(handler)));
}

Result<std::string> sendInstanceRequest(const std::string& fallbackDirectory,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout) {
  if (!isInstanceWord(request)) {
    return Status::Error(StatusCode::invalid_argument, "not a request word: " + request);
  }
  const auto deadline = Clock::now() + timeout;
  Result<sockaddr_un> addr = socketAddress(fallbackDirectory);
  if (!addr) return addr.status();
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return posixError("instance socket", errno);
  int r;
  do {
    r = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    const std::string what = std::string("the running tray takes no requests at ") +
                             addr->sun_path + ": " + posix::errnoText(err);
    return Status::Error(err == EAGAIN ? StatusCode::deadline_exceeded : StatusCode::unavailable,
                         what);
  }
  if (!peerIsThisUser(sock.get())) {
    return Status::Error(
        StatusCode::unavailable,
        std::string("the instance socket belongs to another user: ") + addr->sun_path);
  }
  if (!writeAll(sock.get(), request + "\n", deadline)) {
    return Status::Error(StatusCode::deadline_exceeded, "the running tray took no request");
  }
  const std::optional<std::string> answer = readLine(sock.get(), deadline);
  if (!answer || !isInstanceWord(*answer)) {
    return Status::Error(
        remainingMs(deadline) == 0 ? StatusCode::deadline_exceeded : StatusCode::unavailable,
        "the running tray gave no answer");
  }
  return *answer;
}

}  // namespace kb::platform
