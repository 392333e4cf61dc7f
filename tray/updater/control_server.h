// The control endpoint: a small HTTP/1.1 server on 127.0.0.1, at a port the system chooses,
// through which the library server reads the update status, asks for an update check and for
// the installation of a ready update (the routes: updater/control_routes.h). This file is the
// server: sockets, threads and limits. One request per connection: request bodies are never
// read, each reply declares its length and the connection closes after it.
//
// Threads: startControlServer() starts one accepting thread and up to maxConnections serving
// threads, each serving one connection at a time; the hooks are called on the serving threads,
// with no lock of the server held, and may run on several threads at once. close() may be called
// on any thread, also while requests are being served; the hooks must not call close() nor
// destroy the server. The destructor closes and joins every thread the server started.
//
// Hardening: at most maxConnections connections are served at once. A head not complete within
// headTimeout of the connection's arrival, or larger than maxHeadBytes, is dropped without a
// reply. When every slot is taken, the oldest connection still reading its head (or done with
// its reply) is dropped to make room, so a stream of clients that send nothing cannot keep a
// valid request from being served.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/status.h"
#include "updater/control_routes.h"
#include "updater/desktop_token.h"

namespace kb::updater {

struct ControlLimits {
  std::size_t maxConnections = 32;  // served at once
  // From the connection's arrival to the end of its head, for the whole head.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(3);
  std::size_t maxHeadBytes = 16 * 1024;  // the blank line that ends the head included
};

class ControlServer {
 public:
  virtual ~ControlServer() = default;  // the implementation's destructor closes and joins
  // "http://127.0.0.1:PORT", without a trailing slash.
  virtual const std::string& url() const = 0;
  // Any thread, idempotent. Refuses new connections and cuts the open ones at once, then joins
  // the threads that are not inside a hook; a thread inside a hook (a readiness query, say)
  // ends when the hook returns and is joined by the destructor. Once closed no hook is called
  // any more: a request whose readiness query was under way starts no installation.
  virtual void close() = 0;
};

// Listens on 127.0.0.1:0 and serves the routes on threads of its own. Fails when listening
// fails, the token is empty, a hook is missing or a limit is zero.
Result<std::unique_ptr<ControlServer>> startControlServer(ControlHooks hooks, DesktopToken token,
                                                          ControlLimits limits = {});

}  // namespace kb::updater
