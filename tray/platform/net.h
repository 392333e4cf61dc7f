// TCP on the loopback interface: the listener of the control endpoint and of test servers.
// Winsock on Windows, BSD sockets on POSIX.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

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
  // Stops listening; a blocked accept() returns with an error. Callable from any thread.
  virtual void close() = 0;
};

// Listens on 127.0.0.1 at the port (0: the system chooses). (The test programs' client end:
// platform/net_testing.h.)
Result<std::unique_ptr<TcpListener>> listenLoopback(std::uint16_t port = 0);

}  // namespace kb::platform
