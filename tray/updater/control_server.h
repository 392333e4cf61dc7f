// The control endpoint: a small HTTP/1.1 server on 127.0.0.1, at a port the system chooses,
// through which the library server reads the update status, asks for an update check and for
// the installation of a ready update (the routes: updater/control_routes.h). This file is the
// server: sockets, threads and limits. One request per connection: request bodies are never
// read, each reply declares its length and the connection closes after it.
//
// Threads: startControlServer() starts one thread that reads every head (the head loop) and up
// to maxHandlers handler threads, started as requests need them, each serving one request at a
// time; the hooks are called on the handlers, with no lock of the server held, and may run on
// several threads at once. close() may be called on any thread, also while requests are being
// served; the hooks must not call close() nor destroy the server. The destructor closes and
// joins every thread the server started.
//
// Hardening: the head loop waits for all connections at once and reads whatever has arrived,
// so a connection that sends nothing, a little, or a byte now and then costs its share of the
// head buffer and never a thread; only a complete head goes to a handler. A head not complete
// within headTimeout of the connection's arrival, or larger than maxHeadBytes, is dropped
// without a reply. At most maxOpen connections are held at once (heads being read, requests
// waiting for or in a handler, replies done whose client may still send; one more for a moment
// while a newcomer is taken): beyond that, the oldest one still short of its head (or done with
// its reply) is dropped to make room, after a last read of what it has sent. A complete head is
// never dropped: when only complete heads are held, a newcomer waits in the system's queue until
// one of them is done. After its reply a connection whose client may still
// send goes back to the head loop, which takes in what follows for a moment before closing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/status.h"
#include "server/desktop_token.h"
#include "updater/control_routes.h"

namespace kb::updater {

struct ControlLimits {
  std::size_t maxHandlers = 32;  // requests served at once, each on a handler thread
  // From the connection's arrival to the end of its head, for the whole head.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(3);
  std::size_t maxHeadBytes = 16 * 1024;  // the blank line that ends the head included
  // Connections held at once; with maxHeadBytes it bounds the memory heads take.
  std::size_t maxOpen = 1024;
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
