// The control endpoint: a small HTTP/1.1 server on 127.0.0.1, at a port the system chooses,
// through which the library server reads the update status ("/status", GET), asks for an update
// check ("/check", POST) and for the installation of a ready update ("/install", POST). Every
// request must carry the desktop token in the header x-kestrelbay-desktop-token; without it the
// reply is the same as for a path that does not exist. One request per connection: request
// bodies are never read, each reply declares its length and the connection closes after it.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "updater/core_updater.h"
#include "updater/readiness.h"

namespace kb::updater {

// What the endpoint does; it adds no update logic of its own. All five must be set.
struct ControlHooks {
  std::function<PublicUpdateStatus()> status;  // CoreUpdater::status()
  std::function<void()> requestCheck;          // queues an update check; returns at once
  std::function<Readiness()> readiness;        // asks the library server; up to about 3 s
  // Updater state "ready" with this message, if the update of this version is still the one
  // ready (CoreUpdater::markWaiting); the menu is not touched.
  std::function<void(const std::string& version, const std::string& message)> markWaiting;
  std::function<void()> requestActivation;  // queues the installation; returns at once
};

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
Result<std::unique_ptr<ControlServer>> startControlServer(ControlHooks hooks, std::string token,
                                                          ControlLimits limits = {});

// ---- The parts below are pure: they do no I/O and are safe on any thread. ----

// A request's method line and header lines, as sent.
struct RequestHead {
  std::string method;  // exactly as sent, letter case included
  std::string target;  // as sent: the path and, after "?", the query
  std::string path;    // the target before the first "?", not percent-decoded
  std::string query;   // the target after the first "?"; empty when there is none
  int versionMajor = 1;
  int versionMinor = 1;
  // Header names as sent, values without the blanks and tabs around them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of this name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where the head that starts `bytes` ends: the index just past the empty line that ends it, or
// nullopt when no empty line has arrived yet. Lines end with CRLF or a bare LF. `from` lets a
// caller that appends to `bytes` scan only the new part: pass the size before the append.
std::optional<std::size_t> findHeadEnd(std::string_view bytes, std::size_t from = 0);

// Reads the head at the start of `bytes` (what follows its empty line, a body, is ignored).
// Accepts "METHOD SP /path[?query] SP HTTP/d.d" and "Name: value" lines, each ending with CRLF
// or LF. Fails with the reason on: no empty line; a request line without exactly three parts;
// a method or header name that is not an HTTP token; a target that is not a path of visible
// ASCII; a malformed version; a bare CR; a continuation line (obsolete folding); a header line
// without a colon; a control character in a header value.
Result<RequestHead> readRequestHead(std::string_view bytes);

// The clean form of a path: one "/" between elements, no "." elements, ".." taking back the
// element before it (never above the root), a trailing "/" kept; "/" for an empty path.
std::string cleanPath(std::string_view path);

// The whole exchange, given the bytes a client sent: the reply bytes, or nullopt to close the
// connection without a reply (no complete head within maxHeadBytes). Calls the hooks the
// route needs, in the order the route takes: for an accepted installation the reply is made
// before requestActivation() is called.
std::optional<std::string> answerRequest(std::string_view received, const ControlHooks& hooks,
                                         std::string_view token, std::size_t maxHeadBytes);

}  // namespace kb::updater
