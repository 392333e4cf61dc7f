// TCP on the loopback interface with BSD sockets (platform/net.h).
//
// Sockets are non-blocking; every wait is a poll() that close() from another thread ends
// through a wake descriptor (posix::WakeableFd). Writes use MSG_NOSIGNAL, so a peer that went
// away gives an error instead of SIGPIPE. The waiter is one poll() over many sockets and an
// eventfd of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>

#include "platform/net.h"
#include "platform_posix/net_posix_internal.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;
using posix::WakeableFd;

// Both socket classes hand this to WakeableFd::close(). Shutting the socket down, and not just
// closing its number, is what makes a poll() already watching it in the waiter report it ready.
void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

// Both the port and the address go in network byte order. Port 0 is allowed when binding: the
// kernel then picks a free port.
sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

// Each operation first takes a WakeableFd::Use and works on the descriptor that gives, so the
// number stays this socket's until the operation returns, even if another thread calls close(). A
// negative descriptor means the stream was closed already.
class PosixTcpStream final : public TcpStream {
 public:
  explicit PosixTcpStream(std::unique_ptr<WakeableFd> socket) : socket_(std::move(socket)) {}
  ~PosixTcpStream() override { socket_->close(shutdownBoth); }

  // Tries recv() first and waits only when nothing is there, so buffered bytes are returned
  // without a poll. It returns what one recv() yields, possibly less than `size`; 0 means the peer
  // has ended its side.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("read: the connection is closed");
    // Taken once per read: a setReadTimeout() from another thread during the wait counts from the
    // next read on. A stored 0 leaves `timeout` empty, which waits without limit.
    const long long timeoutMs = readTimeoutMs_.load();
    std::optional<std::chrono::milliseconds> timeout;
    if (timeoutMs > 0) timeout = std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const ssize_t n = ::recv(use.get(), buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return posixError("read from connection", errno);
      // The time limit covers the wait for the first byte of this read.
      Result<WakeableFd::Wait> waited = use.wait(POLLIN, timeout);
      if (!waited) return waited.status();
      if (*waited == WakeableFd::Wait::closed)
        return Status::Error("read: the connection is closed");
      if (*waited == WakeableFd::Wait::timeout) {
        return Status::Error(StatusCode::deadline_exceeded,
                             "read timed out after " + std::to_string(timeoutMs) + " ms");
      }
    }
  }

  // Has three outcomes besides an error: a count of bytes, 0 when the peer has ended its side, and
  // an empty optional when nothing has arrived yet. Callers must keep the last two apart. The read
  // timeout plays no part, as this never waits.
  Result<std::optional<std::size_t>> readAvailable(char* buffer, std::size_t size) override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("read: the connection is closed");
    for (;;) {
      const ssize_t n = ::recv(use.get(), buffer, size, MSG_DONTWAIT);
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return posixError("read from connection", errno);
    }
  }

  // send() may take only part of the data: if it takes 4 of 10 bytes, the view shrinks to the last
  // 6 and the loop goes on. After an error, some of the data may therefore have been sent.
  Status writeAll(std::string_view data) override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("write: the connection is closed");
    while (!data.empty()) {
      const ssize_t n = ::send(use.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return posixError("write to connection", errno);
      // There is no time limit here: a peer that stops reading holds the writer until it reads
      // again, the connection fails or close() is called.
      Result<WakeableFd::Wait> waited = use.wait(POLLOUT, std::nullopt);
      if (!waited) return waited.status();
      if (*waited == WakeableFd::Wait::closed) {
        return Status::Error("write: the connection is closed");
      }
    }
    return Status::Ok();
  }

  void setReadTimeout(std::chrono::milliseconds timeout) override {
    readTimeoutMs_.store(timeout.count() > 0 ? static_cast<long long>(timeout.count()) : 0);
  }

  // The peer sees the end of the stream after the bytes already written, while this side can still
  // read its answer. On a closed stream it does nothing.
  void shutdownWrite() override {
    WakeableFd::Use use(*socket_);
    if (use.get() >= 0) ::shutdown(use.get(), SHUT_WR);
  }

  void close() override { socket_->close(shutdownBoth); }

  WakeableFd& wakeable() { return *socket_; }

 private:
  const std::unique_ptr<WakeableFd> socket_;
  std::atomic<long long> readTimeoutMs_{0};
};

// accept4() on a non-blocking listening socket: the stream, nullptr when no connection is
// waiting (EAGAIN), or the error. Connections that failed before they were taken are skipped.
Result<std::unique_ptr<TcpStream>> acceptOne(int listening, bool& wouldBlock) {
  // Set on every call, so that a null stream with this flag false can't be left over from an
  // earlier attempt.
  wouldBlock = false;
  for (;;) {
    // accept4() sets both flags in the same step: the new socket doesn't inherit non-blocking mode
    // from the listener on Linux, and a process started at that moment can't inherit the
    // descriptor.
    UniqueFd fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) return streamOnSocket(std::move(fd));
    const int err = errno;
    switch (err) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        wouldBlock = true;
        return std::unique_ptr<TcpStream>();
      // A connection that failed before it was taken, or an interrupted call: try again.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        continue;
      // Errors such as EMFILE end up here and go to the caller. Retrying them at once would spin,
      // since the connection stays in the queue.
      default:
        return posixError("accept a connection", err);
    }
  }
}

class PosixTcpListener final : public TcpListener {
 public:
  PosixTcpListener(std::unique_ptr<WakeableFd> socket, std::uint16_t port)
      : socket_(std::move(socket)), port_(port) {}
  ~PosixTcpListener() override { socket_->close(shutdownBoth); }

  std::uint16_t port() const override { return port_; }

  Result<std::unique_ptr<TcpStream>> accept() override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("accept: the listener is closed");
    for (;;) {
      bool wouldBlock = false;
      Result<std::unique_ptr<TcpStream>> accepted = acceptOne(use.get(), wouldBlock);
      // Comes before the result is looked at, because close() shuts the socket down and makes
      // accept4() fail with an error of its own. A connection taken just as the listener closed is
      // dropped with `accepted`.
      if (socket_->closed()) return Status::Error("accept: the listener is closed");
      if (!wouldBlock) return accepted;
      // Readiness is only a hint: another thread may take the connection first, and then the loop
      // finds nothing and waits again.
      Result<WakeableFd::Wait> waited = use.wait(POLLIN, std::nullopt);
      if (!waited) return waited.status();
      if (*waited == WakeableFd::Wait::closed) {
        return Status::Error("accept: the listener is closed");
      }
    }
  }

  // When no connection is waiting, the result is ok and holds a null stream, so callers must test
  // both. The flag isn't needed to tell them that.
  Result<std::unique_ptr<TcpStream>> acceptAvailable() override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("accept: the listener is closed");
    bool wouldBlock = false;
    return acceptOne(use.get(), wouldBlock);
  }

  void close() override { socket_->close(shutdownBoth); }

  WakeableFd& wakeable() { return *socket_; }

 private:
  const std::unique_ptr<WakeableFd> socket_;
  const std::uint16_t port_;
};

// One poll() over the listener, the streams and an eventfd that wake() writes to. Each socket
// is held (a WakeableFd::Use) for the length of the poll, so that a close() on another thread
// can't hand its number to someone else meanwhile; such a close shuts the socket down, which
// ends the poll.
class PosixTcpWaiter final : public TcpWaiter {
 public:
  explicit PosixTcpWaiter(UniqueFd wake) : wake_(std::move(wake)) {}

  // Returns whether the listener is ready and fills `readable` in the order of `streams`. A
  // timeout and a wake() are no errors and look alike: false, with no stream marked unless one was
  // ready too.
  Result<bool> wait(TcpListener* listener, std::span<TcpStream* const> streams,
                    std::optional<std::chrono::milliseconds> timeout,
                    std::vector<bool>& readable) override {
    readable.assign(streams.size(), false);
    // A deque adds elements without moving the earlier ones. It must live until poll() has
    // returned, as its Uses keep the descriptor numbers in `fds_` valid.
    std::deque<WakeableFd::Use> uses;
    fds_.clear();
    fds_.push_back({wake_.get(), POLLIN, 0});
    bool closedOne = false;
    const auto add = [&](WakeableFd& socket) {
      const int fd = uses.emplace_back(socket).get();
      if (fd < 0) closedOne = true;
      fds_.push_back({fd, POLLIN, 0});  // poll() skips a negative descriptor
    };
    if (listener != nullptr) {
      auto* own = dynamic_cast<PosixTcpListener*>(listener);
      if (own == nullptr) return Status::Error("wait: the listener is not a socket of this kind");
      add(own->wakeable());
    }
    for (TcpStream* stream : streams) {
      auto* own = dynamic_cast<PosixTcpStream*>(stream);
      if (own == nullptr) return Status::Error("wait: a stream is not a socket of this kind");
      add(own->wakeable());
    }
    int ms = -1;
    // A socket closed before the poll can't wake it, so the poll only collects what is ready now
    // and doesn't sleep.
    if (closedOne) {
      ms = 0;
    } else if (timeout) {
      // A negative timeout becomes 0, since poll() would take it as no limit. The cap of 1 << 30
      // ms, about 12 days, keeps the value within an int; a longer wait ends early with nothing
      // ready.
      ms = static_cast<int>(std::clamp<long long>(timeout->count(), 0, 1 << 30));
    }
    int n;
    do {
      n = ::poll(fds_.data(), fds_.size(), ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return posixError("poll", errno);
    // Reading sets the eventfd's counter back to zero, so several wake() calls count as one.
    // Without it every later poll would return at once.
    if (fds_[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t drained = ::read(wake_.get(), &count, sizeof count);
    }
    // A closed socket counts as ready, and so does one with an error or hang-up: the caller's next
    // read or accept then reports what happened.
    const auto ready = [](const pollfd& p) { return p.fd < 0 || p.revents != 0; };
    // Slot 0 is the eventfd. With a listener and two streams, the listener is slot 1 and the
    // streams are 2 and 3; without a listener the streams are 1 and 2.
    std::size_t i = 1;
    bool listenerReady = false;
    if (listener != nullptr) listenerReady = ready(fds_[i++]);
    for (std::size_t s = 0; s < streams.size(); ++s) readable[s] = ready(fds_[i++]);
    return listenerReady;
  }

  // The counter keeps the signal, so a wake() that comes before wait() ends the next poll at once.
  // The write fails for a full counter, but then the eventfd is readable anyway.
  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  const UniqueFd wake_;
  std::vector<pollfd> fds_;  // used by the waiting thread only
};

}  // namespace

// The socket must be non-blocking already: reads and writes rely on EAGAIN to get to the wait that
// timeouts and close() can end.
Result<std::unique_ptr<TcpStream>> streamOnSocket(UniqueFd socket) {
  Result<std::unique_ptr<WakeableFd>> wrapped = WakeableFd::create(std::move(socket));
  if (!wrapped) return wrapped.status();
  return std::unique_ptr<TcpStream>(new PosixTcpStream(std::move(*wrapped)));
}

Result<std::unique_ptr<TcpWaiter>> newTcpWaiter() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posixError("create the wake-up descriptor of a socket waiter", errno);
  return std::unique_ptr<TcpWaiter>(new PosixTcpWaiter(std::move(wake)));
}

// Best effort, with no error reported. For 1000 connections it wants 5024 descriptors.
void allowConnections(std::size_t connections) {
  // A stream holds its socket and a wake-up descriptor; a test or benchmark holds both ends.
  const rlim_t wanted = static_cast<rlim_t>(connections) * 4 + 1024;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= wanted) return;
  // Only the soft limit is raised, and no further than the hard one: with a hard limit of 4096, a
  // wish for 5024 gives 4096.
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &files);
}

Result<std::unique_ptr<TcpListener>> listenLoopback(std::uint16_t port) {
  const std::string context = "listen on 127.0.0.1:" + std::to_string(port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posixError(context, errno);
  const int on = 1;
  // Must come before bind(): it lets a restarted program take a port whose old connections are
  // still in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return posixError(context, errno);
  }
  const sockaddr_in address = loopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return posixError(context, errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return posixError(context, errno);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Asks for the port really bound, which differs from `port` when that was 0. This is the number
  // the listener's port() returns.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return posixError(context, errno);
  }
  Result<std::unique_ptr<WakeableFd>> wrapped = WakeableFd::create(std::move(fd));
  if (!wrapped) return wrapped.status();
  return std::unique_ptr<TcpListener>(
      new PosixTcpListener(std::move(*wrapped), ntohs(bound.sin_port)));
}

}  // namespace kb::platform
