// Loopback TCP with Winsock.
//
// Reads, writes and accepts are overlapped operations waited for together with a "closed" event,
// so close() on any thread wakes a blocked call at once, and a read timeout cancels only the
// pending read. The socket itself is closed when the last call using it has left, so that no call
// ever works on a socket number the system has already handed to someone else. Reading and
// accepting without waiting, and the waiter over many sockets, use WSAPoll(), which unlike
// select() has no limit on the number of sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform_windows/net_windows_internal.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {

using win::ScopedHandle;
using win::ScopedSocket;
using win::windowsError;

namespace {

Status startWinsock() {
  static const int result = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) return windowsError("cannot start Winsock", static_cast<DWORD>(result));
  return Status::Ok();
}

Status socketError(std::string_view context, int code = ::WSAGetLastError()) {
  return windowsError(context, static_cast<DWORD>(code));
}

// A socket shared by the calls in progress and close(). Calls enter() and leave(); close()
// marks it closed and wakes them; the last one out closes the socket.
class SharedSocket {
 public:
  explicit SharedSocket(ScopedSocket socket)
      : socket_(std::move(socket)), closedEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  bool ok() const { return closedEvent_.valid(); }
  // Valid for a caller between enter() and leave().
  SOCKET socket() const { return socket_.get(); }
  HANDLE closedEvent() const { return closedEvent_.get(); }

  bool enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_ == 0 && closed_) socket_.reset();
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(closedEvent_.get());
    if (users_ == 0) socket_.reset();
  }

 private:
  // Released by close() when no call uses it, else by the last call to leave; changed only
  // under mu_ and only when no call is inside.
  ScopedSocket socket_;
  ScopedHandle closedEvent_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int users_ = 0;        // guarded by mu_
};

// One call's use of a SharedSocket: entered for the call's duration, when not closed.
class SocketUse {
 public:
  explicit SocketUse(SharedSocket& socket) : socket_(socket), entered_(socket.enter()) {}
  ~SocketUse() {
    if (entered_) socket_.leave();
  }
  bool entered() const { return entered_; }

 private:
  SharedSocket& socket_;
  bool entered_;
};

}  // namespace

Result<ScopedSocket> newSocket() {
  Status started = startWinsock();
  if (!started.ok()) return started;
  ScopedSocket s(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s) {
    s.reset(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (!s) return socketError("cannot create a socket");
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

class WinTcpStream final : public TcpStream {
 public:
  explicit WinTcpStream(ScopedSocket socket)
      : socket_(std::move(socket)),
        readEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool ok() const { return socket_.ok() && readEvent_.valid() && writeEvent_.valid(); }

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    SocketUse use(socket_);
    if (!use.entered()) return Status::Error("read: connection closed");
    if (size == 0) return std::size_t{0};
    WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20)), buffer};
    OVERLAPPED ov{};
    ov.hEvent = readEvent_.get();
    ::ResetEvent(ov.hEvent);
    DWORD n = 0, flags = 0;
    if (::WSARecv(socket_.socket(), &buf, 1, nullptr, &flags, &ov, nullptr) == SOCKET_ERROR) {
      int error = ::WSAGetLastError();
      if (error != WSA_IO_PENDING) return socketError("read", error);
      const DWORD timeout = static_cast<DWORD>(timeoutMs_.load());
      HANDLE events[2] = {ov.hEvent, socket_.closedEvent()};
      DWORD which = ::WaitForMultipleObjects(2, events, FALSE, timeout == 0 ? INFINITE : timeout);
      if (which != WAIT_OBJECT_0) {
        ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.socket()), &ov);
        // Data that arrived just before the cancel is still handed out.
        if (::WSAGetOverlappedResult(socket_.socket(), &ov, &n, TRUE, &flags))
          return std::size_t{n};
        if (which == WAIT_TIMEOUT) {
          return Status::Error(StatusCode::deadline_exceeded, "read: timed out");
        }
        return Status::Error("read: connection closed");
      }
    }
    if (!::WSAGetOverlappedResult(socket_.socket(), &ov, &n, TRUE, &flags)) {
      return socketError("read");
    }
    return std::size_t{n};
  }

  // A readiness check that does not wait, then a plain recv(), which does not wait either once
  // the socket is readable (bytes, the end of the stream or an error are there).
  Result<std::optional<std::size_t>> readAvailable(char* buffer, std::size_t size) override {
    SocketUse use(socket_);
    if (!use.entered()) return Status::Error("read: connection closed");
    WSAPOLLFD p{socket_.socket(), POLLRDNORM, 0};
    const int n = ::WSAPoll(&p, 1, 0);
    if (n == SOCKET_ERROR) return socketError("read");
    if (n == 0) return std::optional<std::size_t>();
    const int got = ::recv(socket_.socket(), buffer,
                           static_cast<int>(std::min<std::size_t>(size, 1u << 20)), 0);
    if (got == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return std::optional<std::size_t>();
      return socketError("read", error);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(got));
  }

  Status writeAll(std::string_view data) override {
    SocketUse use(socket_);
    if (!use.entered()) return Status::Error("write: connection closed");
    while (!data.empty()) {
      WSABUF buf{static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 20)),
                 const_cast<char*>(data.data())};
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_.get();
      ::ResetEvent(ov.hEvent);
      DWORD n = 0, flags = 0;
      if (::WSASend(socket_.socket(), &buf, 1, nullptr, 0, &ov, nullptr) == SOCKET_ERROR) {
        int error = ::WSAGetLastError();
        if (error != WSA_IO_PENDING) return socketError("write", error);
        HANDLE events[2] = {ov.hEvent, socket_.closedEvent()};
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.socket()), &ov);
          ::WSAGetOverlappedResult(socket_.socket(), &ov, &n, TRUE, &flags);
          return Status::Error("write: connection closed");
        }
      }
      if (!::WSAGetOverlappedResult(socket_.socket(), &ov, &n, TRUE, &flags)) {
        return socketError("write");
      }
      if (n == 0) return Status::Error("write: nothing was sent");
      data.remove_prefix(n);
    }
    return Status::Ok();
  }

  void setReadTimeout(std::chrono::milliseconds timeout) override {
    auto ms = timeout.count();
    if (ms < 0) ms = 0;
    if (ms >= static_cast<long long>(INFINITE)) ms = static_cast<long long>(INFINITE) - 1;
    timeoutMs_.store(static_cast<unsigned long>(ms));
  }

  void shutdownWrite() override {
    SocketUse use(socket_);
    if (use.entered()) ::shutdown(socket_.socket(), SD_SEND);
  }

  void close() override { socket_.close(); }

  SharedSocket& shared() { return socket_; }

 private:
  SharedSocket socket_;
  ScopedHandle readEvent_;  // one read and one write may be in progress at a time
  ScopedHandle writeEvent_;
  std::atomic<unsigned long> timeoutMs_{0};
};

class WinTcpListener final : public TcpListener {
 public:
  WinTcpListener(ScopedSocket socket, std::uint16_t port)
      : socket_(std::move(socket)), port_(port) {}

  Status init() {
    if (!socket_.ok()) return windowsError("cannot create an event");
    GUID id = WSAID_ACCEPTEX;
    DWORD size = 0;
    if (::WSAIoctl(socket_.socket(), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &acceptEx_,
                   sizeof acceptEx_, &size, nullptr, nullptr) == SOCKET_ERROR) {
      return socketError("cannot listen");
    }
    return Status::Ok();
  }

  std::uint16_t port() const override { return port_; }

  // An overlapped AcceptEx waited for together with the "closed" event. (Waiting for FD_ACCEPT
  // and retrying accept() can miss a connection under some Winsock implementations: it then
  // stays in the backlog with nobody woken for it.)
  Result<std::unique_ptr<TcpStream>> accept() override {
    SocketUse use(socket_);
    if (!use.entered()) return Status::Error("accept: listener closed");
    ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return windowsError("accept: cannot create an event");
    const SOCKET listening = socket_.socket();
    for (;;) {
      auto s = newSocket();
      if (!s) return s.status();
      ScopedSocket accepted = std::move(*s);  // released on every way out but success
      constexpr DWORD kAddressSize = sizeof(sockaddr_in) + 16;
      char addresses[2 * kAddressSize];
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      ::ResetEvent(ov.hEvent);
      DWORD n = 0, flags = 0;
      bool done =
          acceptEx_(listening, accepted.get(), addresses, 0, kAddressSize, kAddressSize, &n, &ov);
      if (!done) {
        int error = ::WSAGetLastError();
        if (error == ERROR_IO_PENDING) {
          HANDLE events[2] = {ov.hEvent, socket_.closedEvent()};
          if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(reinterpret_cast<HANDLE>(listening), &ov);
            ::WSAGetOverlappedResult(listening, &ov, &n, TRUE, &flags);
            return Status::Error("accept: listener closed");
          }
          done = ::WSAGetOverlappedResult(listening, &ov, &n, TRUE, &flags);
          if (!done) error = ::WSAGetLastError();
        }
        if (!done) {
          // The peer gave up before the connection was taken: wait for the next one.
          if (error == WSAECONNRESET || error == ERROR_NETNAME_DELETED) continue;
          return socketError("accept", error);
        }
      }
      // Gives the new socket the listener's properties, so shutdown() and getpeername() work.
      ::setsockopt(accepted.get(), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&listening), sizeof listening);
      return streamOnSocket(std::move(accepted), "accept: cannot create an event");
    }
  }

  // A readiness check that does not wait, then accept() with the listener non-blocking for that
  // one call, so that a connection that went away in between cannot hold it up.
  Result<std::unique_ptr<TcpStream>> acceptAvailable() override {
    SocketUse use(socket_);
    if (!use.entered()) return Status::Error("accept: listener closed");
    const SOCKET listening = socket_.socket();
    for (;;) {
      WSAPOLLFD p{listening, POLLRDNORM, 0};
      const int n = ::WSAPoll(&p, 1, 0);
      if (n == SOCKET_ERROR) return socketError("accept");
      if (n == 0) return std::unique_ptr<TcpStream>();
      u_long on = 1, off = 0;
      ::ioctlsocket(listening, FIONBIO, &on);
      ScopedSocket accepted(::accept(listening, nullptr, nullptr));
      const int error = ::WSAGetLastError();
      ::ioctlsocket(listening, FIONBIO, &off);
      if (!accepted) {
        if (error == WSAEWOULDBLOCK) return std::unique_ptr<TcpStream>();
        if (error == WSAECONNRESET) continue;  // the peer gave up before it was taken
        return socketError("accept", error);
      }
      // The new socket took the listener's mode: blocking again, like every other stream.
      ::ioctlsocket(accepted.get(), FIONBIO, &off);
      ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted.get()), HANDLE_FLAG_INHERIT, 0);
      return streamOnSocket(std::move(accepted), "accept: cannot create an event");
    }
  }

  void close() override { socket_.close(); }

  SharedSocket& shared() { return socket_; }

 private:
  SharedSocket socket_;
  LPFN_ACCEPTEX acceptEx_ = nullptr;
  std::uint16_t port_;
};

// One WSAPoll() over the listener, the streams and a loopback UDP socket connected to itself, to
// which wake() sends a byte. Each socket is entered for the length of the poll, so that a close()
// on another thread leaves it open until the poll is over; such a close does not end the poll,
// but the socket counts as ready once it has ended.
class WinTcpWaiter final : public TcpWaiter {
 public:
  explicit WinTcpWaiter(ScopedSocket wake) : wake_(std::move(wake)) {}

  Result<bool> wait(TcpListener* listener, std::span<TcpStream* const> streams,
                    std::optional<std::chrono::milliseconds> timeout,
                    std::vector<bool>& readable) override {
    readable.assign(streams.size(), false);
    fds_.clear();
    slots_.clear();
    entered_.clear();
    fds_.push_back({wake_.get(), POLLRDNORM, 0});
    bool closedOne = false;
    // The entry of each socket in fds_, or -1 for one that is closed.
    const auto add = [&](SharedSocket& socket) {
      if (!socket.enter()) {
        closedOne = true;
        slots_.push_back(-1);
        return;
      }
      entered_.push_back(&socket);
      slots_.push_back(static_cast<int>(fds_.size()));
      fds_.push_back({socket.socket(), POLLRDNORM, 0});
    };
    struct Leave {
      std::vector<SharedSocket*>& entered;
      ~Leave() {
        for (SharedSocket* socket : entered) socket->leave();
        entered.clear();
      }
    } leave{entered_};
    if (listener != nullptr) {
      auto* own = dynamic_cast<WinTcpListener*>(listener);
      if (own == nullptr) return Status::Error("wait: the listener is not a socket of this kind");
      add(own->shared());
    }
    for (TcpStream* stream : streams) {
      auto* own = dynamic_cast<WinTcpStream*>(stream);
      if (own == nullptr) return Status::Error("wait: a stream is not a socket of this kind");
      add(own->shared());
    }
    int ms = -1;
    if (closedOne) {
      ms = 0;
    } else if (timeout) {
      ms = static_cast<int>(std::clamp<long long>(timeout->count(), 0, 1 << 30));
    }
    if (::WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), ms) == SOCKET_ERROR) {
      return socketError("wait for connections");
    }
    if (fds_[0].revents != 0) {
      char drain[64];
      while (::recv(wake_.get(), drain, sizeof drain, 0) > 0) {
      }
    }
    // Entry 0 is the wake-up socket; entry k of fds_ is entered_[k - 1].
    const auto ready = [&](int slot) {
      return slot < 0 || fds_[slot].revents != 0 || entered_[slot - 1]->closed();
    };
    std::size_t i = 0;
    bool listenerReady = false;
    if (listener != nullptr) listenerReady = ready(slots_[i++]);
    for (std::size_t s = 0; s < streams.size(); ++s) readable[s] = ready(slots_[i++]);
    return listenerReady;
  }

  void wake() override { ::send(wake_.get(), "w", 1, 0); }

 private:
  const ScopedSocket wake_;  // non-blocking
  // Used by the waiting thread only.
  std::vector<WSAPOLLFD> fds_;
  std::vector<int> slots_;
  std::vector<SharedSocket*> entered_;
};

}  // namespace

Result<std::unique_ptr<TcpWaiter>> newTcpWaiter() {
  Status started = startWinsock();
  if (!started.ok()) return started;
  ScopedSocket wake(
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!wake) wake.reset(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0));
  if (!wake) return socketError("create the wake-up socket of a socket waiter");
  ::SetHandleInformation(reinterpret_cast<HANDLE>(wake.get()), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in address = loopback(0);
  int length = sizeof address;
  u_long on = 1;
  if (::bind(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      ::getsockname(wake.get(), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
      ::connect(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          SOCKET_ERROR ||
      ::ioctlsocket(wake.get(), FIONBIO, &on) == SOCKET_ERROR) {
    return socketError("set up the wake-up socket of a socket waiter");
  }
  return std::unique_ptr<TcpWaiter>(new WinTcpWaiter(std::move(wake)));
}

// Winsock has no limit of its own on the sockets a process holds.
void allowConnections(std::size_t) {}

Result<std::unique_ptr<TcpStream>> streamOnSocket(ScopedSocket socket,
                                                  std::string_view eventError) {
  auto stream = std::make_unique<WinTcpStream>(std::move(socket));
  if (!stream->ok()) return windowsError(eventError);
  return std::unique_ptr<TcpStream>(std::move(stream));
}

Result<std::unique_ptr<TcpListener>> listenLoopback(std::uint16_t port) {
  auto s = newSocket();
  if (!s) return s.status();
  // On failure the error is read before the owner closes the socket.
  ScopedSocket socket = std::move(*s);
  // No other program may bind the same address while we listen.
  BOOL exclusive = TRUE;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address = loopback(port);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      ::listen(socket.get(), SOMAXCONN) == SOCKET_ERROR) {
    return socketError("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  int length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR) {
    return socketError("cannot read the listening port");
  }
  auto listener = std::make_unique<WinTcpListener>(std::move(socket), ::ntohs(address.sin_port));
  Status init = listener->init();
  if (!init.ok()) return init;
  return std::unique_ptr<TcpListener>(std::move(listener));
}

}  // namespace kb::platform
