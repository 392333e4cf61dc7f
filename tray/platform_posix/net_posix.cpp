// TCP on the loopback interface with BSD sockets (platform/net.h).
//
// Sockets are non-blocking; every wait is a poll() that close() from another thread ends
// through a wake descriptor (posix::WakeableFd). Writes use MSG_NOSIGNAL, so a peer that went
// away gives an error instead of SIGPIPE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/net.h"
#include "platform_posix/net_posix_internal.h"
#include "platform_posix/posix_util.h"

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;
using posix::WakeableFd;

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

class PosixTcpStream final : public TcpStream {
 public:
  explicit PosixTcpStream(std::unique_ptr<WakeableFd> socket) : socket_(std::move(socket)) {}
  ~PosixTcpStream() override { socket_->close(shutdownBoth); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    WakeableFd::Use use(*socket_);
    if (use.get() < 0) return Status::Error("read: the connection is closed");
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

  void shutdownWrite() override {
    WakeableFd::Use use(*socket_);
    if (use.get() >= 0) ::shutdown(use.get(), SHUT_WR);
  }

  void close() override { socket_->close(shutdownBoth); }

 private:
  const std::unique_ptr<WakeableFd> socket_;
  std::atomic<long long> readTimeoutMs_{0};
};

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
      UniqueFd fd(::accept4(use.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd) return streamOnSocket(std::move(fd));
      const int err = errno;
      if (socket_->closed()) return Status::Error("accept: the listener is closed");
      switch (err) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          break;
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
        default:
          return posixError("accept a connection", err);
      }
      Result<WakeableFd::Wait> waited = use.wait(POLLIN, std::nullopt);
      if (!waited) return waited.status();
      if (*waited == WakeableFd::Wait::closed) {
        return Status::Error("accept: the listener is closed");
      }
    }
  }

  void close() override { socket_->close(shutdownBoth); }

 private:
  const std::unique_ptr<WakeableFd> socket_;
  const std::uint16_t port_;
};

}  // namespace

Result<std::unique_ptr<TcpStream>> streamOnSocket(UniqueFd socket) {
  Result<std::unique_ptr<WakeableFd>> wrapped = WakeableFd::create(std::move(socket));
  if (!wrapped) return wrapped.status();
  return std::unique_ptr<TcpStream>(new PosixTcpStream(std::move(*wrapped)));
}

Result<std::unique_ptr<TcpListener>> listenLoopback(std::uint16_t port) {
  const std::string context = "listen on 127.0.0.1:" + std::to_string(port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posixError(context, errno);
  const int on = 1;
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
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return posixError(context, errno);
  }
  Result<std::unique_ptr<WakeableFd>> wrapped = WakeableFd::create(std::move(fd));
  if (!wrapped) return wrapped.status();
  return std::unique_ptr<TcpListener>(
      new PosixTcpListener(std::move(*wrapped), ntohs(bound.sin_port)));
}

}  // namespace kb::platform
