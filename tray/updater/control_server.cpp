#include "updater/control_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/http_status.h"
#include "base/text.h"
#include "platform/net.h"
#include "updater/request_head.h"

namespace kb::updater {
namespace {

using Clock = std::chrono::steady_clock;

// After its reply a connection whose client may still send a body stays open this long (or
// until the client closes it) to take that in, so that closing it does not reset the connection
// under a reply the client has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

class ControlServerImpl final : public ControlServer {
 public:
  ControlServerImpl(ControlHooks hooks, DesktopToken token, ControlLimits limits,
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
    h.requestInstall = [this, &worker] {
      HookCall call(*this, worker);
      return call ? hooks_.requestInstall() : InstallAnswer{};
    };
    return h;
  }

  // An accepted installation starts once its reply is written, unless the server has closed
  // meanwhile.
  void afterReply(const ControlAnswer& done, Worker& worker) {
    if (!done.afterReply) return;
    if (HookCall call(*this, worker); call) done.afterReply();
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
    const ControlAnswer done =
        answerControlRequest(received, hooksFor(worker), token_, limits_.maxHeadBytes);
    if (!done.reply) return;
    const bool written = stream.writeAll(*done.reply).ok();
    afterReply(done, worker);
    if (!written || !done.moreMayArrive) return;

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
  const DesktopToken token_;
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

Result<std::unique_ptr<ControlServer>> startControlServer(ControlHooks hooks, DesktopToken token,
                                                          ControlLimits limits) {
  if (token.text().empty()) return Status::Error("control endpoint: the desktop token is empty");
  if (!hooks.status || !hooks.requestCheck || !hooks.requestInstall) {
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
