// TCP on the loopback interface: the listener of the control endpoint and of test servers.
// Winsock on Windows, BSD sockets on POSIX.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kb::platform {

// A connected stream. One thread may read while another writes; close() may be called from any
// thread and makes a blocked read or write return.
class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Reads up to `size` bytes; 0 at the end of the stream. Fails on an error, or with kind
  // deadline_exceeded when the read timeout passes.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // Reads what has arrived already, without waiting: up to `size` bytes, 0 at the end of the
  // stream, nullopt when nothing has arrived yet. Fails on an error or once closed.
  virtual Result<std::optional<std::size_t>> readAvailable(char* buffer, std::size_t size) = 0;
  virtual Status writeAll(std::string_view data) = 0;
  // 0 (the default) waits without limit.
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  // Sends the end of the stream; reading goes on.
  virtual void shutdownWrite() = 0;
  // Closes at once; later calls fail.
  virtual void close() = 0;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // The port the system chose (or the one asked for).
  virtual std::uint16_t port() const = 0;
  // Blocks until a connection arrives. Fails once close() was called.
  virtual Result<std::unique_ptr<TcpStream>> accept() = 0;
  // Takes a connection that has arrived already, without waiting; nullptr when none has. Fails on
  // an error (out of descriptors, say) or once closed. Not called while accept() is under way.
  virtual Result<std::unique_ptr<TcpStream>> acceptAvailable() = 0;
  // Stops listening; a blocked accept() returns with an error. Callable from any thread.
  virtual void close() = 0;
};

// Waits for a listener and many streams at once (poll() on POSIX, WSAPoll() on Windows), so that
// one thread can watch every connection that has nothing to take yet. One thread waits at a
// time; wake() may be called from any thread. The streams and the listener must be of this
// backend (from listenLoopback(), or the test programs' connectLoopback()).
class TcpWaiter {
 public:
  virtual ~TcpWaiter() = default;
  // Waits until the listener (when not null) has a connection to take, a stream has something
  // to read (bytes, its end, or an error), wake() was called, or the timeout passed (nullopt: no
  // limit). Sets readable[i] for streams[i] (the vector is resized to fit) and returns whether
  // the listener is ready. A stream or listener that is closed counts as ready: its next call
  // fails at once. Whoever closes one from another thread during the wait calls wake() after
  // the close to be sure that the wait ends.
  virtual Result<bool> wait(TcpListener* listener, std::span<TcpStream* const> streams,
                            std::optional<std::chrono::milliseconds> timeout,
                            std::vector<bool>& readable) = 0;
  // Ends the wait under way at once, or else the next one.
  virtual void wake() = 0;
};

Result<std::unique_ptr<TcpWaiter>> newTcpWaiter();

// Where the system limits the descriptors a process may hold (POSIX), raises that limit, within
// what the process may raise it to, so that `connections` connections of this process fit, both
// ends of each included, beside its other descriptors. Nothing on Windows. Best effort.
void allowConnections(std::size_t connections);

// Listens on 127.0.0.1 at the port (0: the system chooses). (The test programs' client end:
// tests/support/platform/net_testing.h.)
Result<std::unique_ptr<TcpListener>> listenLoopback(std::uint16_t port = 0);

}  // namespace kb::platform
