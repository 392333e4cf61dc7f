#include "updater/control_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/http_status.h"
#include "base/text.h"
#include "platform/net.h"

namespace kb::updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNotFound[] = "404 page not found";
constexpr char kNotReady[] = R"({"error":"Update is not ready"})";
constexpr char kMustWait[] = R"({"error":"Background work must finish before installing"})";
constexpr char kJson[] = "application/json";

// After its reply a connection whose client may still send a body stays open this long (or
// until the client closes it) to take that in, so that closing it does not reset the connection
// under a reply the client has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Status lineError(std::size_t line, std::string_view what) {
  return Status::Error("header line " + std::to_string(line) + ": " + std::string(what));
}

// "HTTP/d.d".
bool readVersion(std::string_view text, int& major, int& minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[5]) || !digit(text[7])) return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// The reply: status line, the headers given, the length of the body and "Connection: close".
// The answer to a HEAD request declares the body's length but leaves it out.
struct Reply {
  int code = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;

  std::string bytes(bool headRequest) const {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + httpReasonPhrase(code) + "\r\n";
    for (const auto& [name, value] : headers) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headRequest) out += body;
    return out;
  }
};

// The form of every refusal: plain text and a line feed, never sniffed as anything else.
Reply plainText(int code, std::string_view text) {
  return {code,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(text) + "\n"};
}

Reply json(int code, std::string body) {
  return {code, {{"Content-Type", kJson}}, std::move(body)};
}

// Routes a well-formed head. `accepted` is set for an installation that goes ahead, which the
// caller starts only once the reply is made.
Reply route(const RequestHead& head, const ControlHooks& hooks, std::string_view token,
            bool& accepted) {
  if (head.versionMajor != 1) return plainText(505, "505 HTTP Version Not Supported");

  const std::string clean = cleanPath(head.path);
  if (clean != head.path) {
    Reply redirect{307, {{"Location", clean + (head.query.empty() ? "" : "?" + head.query)}}, {}};
    return redirect;
  }
  const std::string& path = head.path;
  if (path != "/status" && path != "/check" && path != "/install") {
    return plainText(404, kNotFound);
  }

  // The token, before anything else a route does: the same reply as for an unknown path.
  if (!constantTimeEquals(head.header(kTokenHeader).value_or(""), token)) {
    return plainText(404, kNotFound);
  }
  const std::string_view want = path == "/status" ? "GET" : "POST";
  if (head.method != want) return json(200, {});

  if (path == "/status") return json(200, statusJson(hooks.status()));
  if (path == "/check") {
    hooks.requestCheck();
    return json(202, statusJson(hooks.status()));
  }
  // The answer is about the update ready now; the message is kept only if that update still is.
  const PublicUpdateStatus before = hooks.status();
  if (before.State != "ready") return plainText(409, kNotReady);
  const Readiness readiness = hooks.readiness();
  if (!readiness.ready) {
    hooks.markWaiting(before.AvailableVersion.value_or(""), waitingMessage(readiness.reasons));
    return plainText(409, kMustWait);
  }
  accepted = true;
  return json(202, statusJson(hooks.status()));
}

// A request body is never read; it may still be on its way when the reply is done.
bool bodyMayFollow(const RequestHead& head) {
  return std::any_of(head.headers.begin(), head.headers.end(), [](const auto& header) {
    return equalsIgnoreCase(header.first, "Transfer-Encoding") ||
           (equalsIgnoreCase(header.first, "Content-Length") && header.second != "0");
  });
}

struct Answer {
  std::optional<std::string> reply;  // nullopt: close without a reply
  bool moreMayArrive = true;         // the client may send bytes after the head
};

Answer answer(std::string_view received, const ControlHooks& hooks, std::string_view token,
              std::size_t maxHeadBytes) {
  const std::optional<std::size_t> end = findHeadEnd(received.substr(0, maxHeadBytes));
  if (!end) return {};
  const Result<RequestHead> head = readRequestHead(received.substr(0, *end));
  if (!head.ok()) return {plainText(400, "400 Bad Request: " + head.message()).bytes(false)};
  bool accepted = false;
  Answer out{route(*head, hooks, token, accepted).bytes(head->method == "HEAD"),
             received.size() > *end || bodyMayFollow(*head)};
  if (accepted) hooks.requestActivation();
  return out;
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::size_t> findHeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    // The line that ends here is empty: it starts at this LF, or at a CR right before it.
    if (i == 0 || bytes[i - 1] == '\n') return i + 1;
    if (bytes[i - 1] == '\r' && (i == 1 || bytes[i - 2] == '\n')) return i + 1;
  }
  return std::nullopt;
}

namespace {

// The lines of a head that ends at `end`, each without its line end, up to the empty one.
std::vector<std::string_view> headLines(std::string_view bytes, std::size_t end) {
  std::vector<std::string_view> lines;
  std::string_view rest = bytes.substr(0, end);
  for (;;) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

// "METHOD TARGET HTTP/d.d" into the head's method, target, path, query and version.
Status readRequestLine(std::string_view line, RequestHead& head) {
  if (line.find('\r') != std::string_view::npos) {
    return Status::Error("the request line holds a bare carriage return");
  }
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Status::Error("the request line is not \"METHOD TARGET VERSION\"");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return Status::Error("the method is not an HTTP token");
  if (target.empty() || target.front() != '/') {
    return Status::Error("the request target is not a path");
  }
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
    return Status::Error("the request target holds a character other than visible ASCII");
  }
  if (!readVersion(version, head.versionMajor, head.versionMinor)) {
    return Status::Error("the HTTP version is not \"HTTP/d.d\"");
  }
  head.method = std::string(method);
  head.target = std::string(target);
  const std::size_t question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  return Status::Ok();
}

// Header line `n` of the head ("Name: value") appended to the head's headers.
Status readHeaderLine(std::size_t n, std::string_view line, RequestHead& head) {
  if (line.front() == ' ' || line.front() == '\t') {
    return lineError(n, "continuation lines (obsolete folding) are not accepted");
  }
  if (line.find('\r') != std::string_view::npos) return lineError(n, "a bare carriage return");
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return lineError(n, "no colon");
  const std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return lineError(n, "the name is not an HTTP token");
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
      })) {
    return lineError(n, "a control character in the value");
  }
  head.headers.emplace_back(std::string(name), std::string(value));
  return Status::Ok();
}

}  // namespace

Result<RequestHead> readRequestHead(std::string_view bytes) {
  const std::optional<std::size_t> end = findHeadEnd(bytes);
  if (!end) return Status::Error("the request head is incomplete: no empty line ends it");
  const std::vector<std::string_view> lines = headLines(bytes, *end);
  if (lines.empty()) return Status::Error("the request line is empty");

  RequestHead head;
  if (Status s = readRequestLine(lines[0], head); !s.ok()) return s;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    if (Status s = readHeaderLine(n, lines[n], head); !s.ok()) return s;
  }
  return head;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view element : elements) out.append("/").append(element);
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::optional<std::string> answerRequest(std::string_view received, const ControlHooks& hooks,
                                         std::string_view token, std::size_t maxHeadBytes) {
  return answer(received, hooks, token, maxHeadBytes).reply;
}

// ---- The server ----

namespace {

class ControlServerImpl final : public ControlServer {
 public:
  ControlServerImpl(ControlHooks hooks, std::string token, ControlLimits limits,
                    std::unique_ptr<platform::TcpListener> listener)
      : hooks_(std::move(hooks)),
        token_(std::move(token)),
        limits_(limits),
        listener_(std::move(listener)),
        url_(loopbackUrl(listener_->port())) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ControlServerImpl() override {
    close();
    // What close() left: threads that were inside a hook, which end once it returns.
    std::vector<Worker*> rest;
    {
      std::lock_guard lock(mu_);
      for (const auto& worker : workers_) {
        if (!worker->claimed) {
          worker->claimed = true;
          rest.push_back(worker.get());
        }
      }
    }
    for (Worker* worker : rest) worker->thread.join();
  }

  const std::string& url() const override { return url_; }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        listener_->close();
        for (const auto& connection : open_) connection->stream->close();
      }
    }
    workCv_.notify_all();
    slotCv_.notify_all();
    std::lock_guard joining(joinMu_);
    if (acceptor_.joinable()) acceptor_.join();
    // The accepting thread has ended, so no worker is added any more.
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(mu_);
      for (const auto& worker : workers_) {
        if (!worker->claimed && !worker->inHook) {
          worker->claimed = true;
          idle.push_back(worker.get());
        }
      }
    }
    for (Worker* worker : idle) worker->thread.join();
  }

 private:
  struct Connection {
    std::unique_ptr<platform::TcpStream> stream;
    Clock::time_point arrived;
    bool evictable = true;  // guarded by mu_: reading its head, or done with its reply
    bool evicted = false;   // guarded by mu_: its stream was closed to make room
  };
  struct Worker {
    std::thread thread;
    bool inHook = false;   // guarded by mu_
    bool claimed = false;  // guarded by mu_: a joiner has taken it
  };

  // Marks the worker as inside a hook for its lifetime; refuses once the server is closed.
  class HookCall {
   public:
    HookCall(ControlServerImpl& server, Worker& worker) : server_(server), worker_(worker) {
      std::lock_guard lock(server_.mu_);
      entered_ = !server_.closed_;
      if (entered_) worker_.inHook = true;
    }
    ~HookCall() {
      if (!entered_) return;
      std::lock_guard lock(server_.mu_);
      worker_.inHook = false;
    }
    explicit operator bool() const { return entered_; }

   private:
    ControlServerImpl& server_;
    Worker& worker_;
    bool entered_ = false;
  };

  // The hooks as one worker calls them: none is called once the server is closed.
  ControlHooks hooksFor(Worker& worker) {
    ControlHooks h;
    h.status = [this, &worker] {
      HookCall call(*this, worker);
      return call ? hooks_.status() : PublicUpdateStatus{};
    };
    h.requestCheck = [this, &worker] {
      if (HookCall call(*this, worker); call) hooks_.requestCheck();
    };
    h.readiness = [this, &worker] {
      HookCall call(*this, worker);
      return call ? hooks_.readiness() : Readiness{};
    };
    h.markWaiting = [this, &worker](const std::string& version, const std::string& message) {
      if (HookCall call(*this, worker); call) hooks_.markWaiting(version, message);
    };
    h.requestActivation = [this, &worker] {
      if (HookCall call(*this, worker); call) hooks_.requestActivation();
    };
    return h;
  }

  void acceptLoop() {
    for (;;) {
      auto accepted = listener_->accept();
      std::unique_lock lock(mu_);
      if (closed_) {
        if (accepted.ok()) (*accepted)->close();
        return;
      }
      if (!accepted.ok()) {
        // Out of descriptors or memory, say: try again shortly rather than spin.
        slotCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return closed_; });
        continue;
      }
      auto connection = std::make_shared<Connection>();
      connection->stream = std::move(*accepted);
      connection->arrived = Clock::now();
      makeRoom(lock);
      if (closed_) {
        connection->stream->close();
        return;
      }
      open_.push_back(connection);
      queue_.push_back(std::move(connection));
      if (queue_.size() > idle_ && workers_.size() < limits_.maxConnections) {
        auto worker = std::make_unique<Worker>();
        Worker& w = *worker;
        workers_.push_back(std::move(worker));
        w.thread = std::thread([this, &w] { workLoop(w); });
      }
      lock.unlock();
      workCv_.notify_one();
    }
  }

  // Waits until a slot is free, dropping the oldest connection that is reading its head (or is
  // done with its reply) whenever the slots still in use would otherwise all be taken. The wait
  // ends: a dropped connection leaves at once, and a request in a hook within the hook's time.
  void makeRoom(std::unique_lock<std::mutex>& lock) {
    while (!closed_ && open_.size() >= limits_.maxConnections) {
      if (open_.size() - evictedOpen_ >= limits_.maxConnections) {
        for (const auto& connection : open_) {
          if (connection->evictable && !connection->evicted) {
            connection->evicted = true;
            ++evictedOpen_;
            connection->stream->close();
            break;
          }
        }
      }
      slotCv_.wait(lock);
    }
  }

  void workLoop(Worker& worker) {
    for (;;) {
      std::shared_ptr<Connection> connection;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        workCv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        --idle_;
        if (closed_) return;
        connection = std::move(queue_.front());
        queue_.pop_front();
      }
      serve(*connection, worker);
      connection->stream->close();
      {
        std::lock_guard lock(mu_);
        if (connection->evicted) --evictedOpen_;
        open_.erase(std::find(open_.begin(), open_.end(), connection));
      }
      slotCv_.notify_one();
    }
  }

  // Reads with the time left until `deadline`; false at the end of the stream, on an error, and
  // once the deadline has passed.
  static bool readUntil(platform::TcpStream& stream, Clock::time_point deadline, char* buffer,
                        std::size_t size, std::size_t& got) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    stream.setReadTimeout(left);
    const Result<std::size_t> n = stream.read(buffer, size);
    if (!n.ok() || *n == 0) return false;
    got = *n;
    return true;
  }

  void serve(Connection& connection, Worker& worker) {
    platform::TcpStream& stream = *connection.stream;
    const Clock::time_point deadline = connection.arrived + limits_.headTimeout;
    std::string received;
    char buffer[4096];
    std::size_t scanned = 0;
    // Up to the empty line that ends the head, or up to the limit.
    while (!findHeadEnd(received, scanned) && received.size() < limits_.maxHeadBytes) {
      scanned = received.size();
      std::size_t got = 0;
      const std::size_t want = std::min(sizeof buffer, limits_.maxHeadBytes - received.size());
      if (!readUntil(stream, deadline, buffer, want, got)) return;  // no reply
      received.append(buffer, got);
    }
    {
      std::lock_guard lock(mu_);
      if (connection.evicted || closed_) return;
      connection.evictable = false;
    }
    const Answer done = answer(received, hooksFor(worker), token_, limits_.maxHeadBytes);
    if (!done.reply || !stream.writeAll(*done.reply).ok() || !done.moreMayArrive) return;

    // A body may still come: end the reply, then take in what the client still sends, within
    // bounds, so that closing does not reset the connection under a reply not yet read.
    stream.shutdownWrite();
    {
      std::lock_guard lock(mu_);
      connection.evictable = true;
    }
    slotCv_.notify_one();  // an accepting thread waiting for room may take this one
    const Clock::time_point lingerEnd = Clock::now() + kLingerTime;
    std::size_t drained = 0, got = 0;
    while (drained < kLingerBytes && readUntil(stream, lingerEnd, buffer, sizeof buffer, got)) {
      drained += got;
    }
  }

  const ControlHooks hooks_;
  const std::string token_;
  const ControlLimits limits_;
  const std::unique_ptr<platform::TcpListener> listener_;
  const std::string url_;

  std::mutex mu_;
  std::condition_variable workCv_;  // a connection was queued, or the server closes
  std::condition_variable slotCv_;  // a slot was freed, or the server closes
  bool closed_ = false;             // guarded by mu_
  // Every connection queued or being served, oldest first.
  std::vector<std::shared_ptr<Connection>> open_;  // guarded by mu_
  std::size_t evictedOpen_ = 0;                    // guarded by mu_: dropped, not yet gone
  std::deque<std::shared_ptr<Connection>> queue_;  // guarded by mu_: waiting for a worker
  std::vector<std::unique_ptr<Worker>> workers_;   // guarded by mu_
  std::size_t idle_ = 0;                           // guarded by mu_: workers waiting

  std::mutex joinMu_;  // one close() joins at a time
  std::thread acceptor_;
};

}  // namespace

Result<std::unique_ptr<ControlServer>> startControlServer(ControlHooks hooks, std::string token,
                                                          ControlLimits limits) {
  if (token.empty()) return Status::Error("control endpoint: the desktop token is empty");
  if (!hooks.status || !hooks.requestCheck || !hooks.readiness || !hooks.markWaiting ||
      !hooks.requestActivation) {
    return Status::Error("control endpoint: a hook is missing");
  }
  if (limits.maxConnections == 0 || limits.maxHeadBytes == 0 || limits.headTimeout.count() <= 0) {
    return Status::Error("control endpoint: every limit must be above zero");
  }
  auto listener = platform::listenLoopback(0);
  if (!listener.ok()) return Status::Error("control endpoint: " + listener.message());
  return std::unique_ptr<ControlServer>(std::make_unique<ControlServerImpl>(
      std::move(hooks), std::move(token), limits, std::move(*listener)));
}

}  // namespace kb::updater
