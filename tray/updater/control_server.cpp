#include "updater/control_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// When taking a connection fails (out of descriptors, say) and nothing can be dropped.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Connections taken in one round of the head loop, so that the heads already there are read
// between batches of newcomers.
constexpr int kAcceptBatch = 64;

class ControlServerImpl final : public ControlServer {
 public:
  ControlServerImpl(ControlHooks hooks, DesktopToken token, ControlLimits limits,
                    std::unique_ptr<platform::TcpListener> listener,
                    std::unique_ptr<platform::TcpWaiter> waiter)
      : hooks_(std::move(hooks)),
        token_(std::move(token)),
        limits_(limits),
        listener_(std::move(listener)),
        waiter_(std::move(waiter)),
        url_(loopbackUrl(listener_->port())) {
    loop_ = std::thread([this] { headLoop(); });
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
        for (platform::TcpStream* stream : serving_) stream->close();
      }
    }
    waiter_->wake();
    workCv_.notify_all();
    retryCv_.notify_all();
    std::lock_guard joining(joinMu_);
    // The head loop closes every connection it holds or queued on its way out.
    if (loop_.joinable()) loop_.join();
    // The head loop has ended, so no worker is added any more.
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
  // A connection the head loop holds: one still short of its head, or one whose reply is done
  // and whose client may still send.
  struct Held {
    std::unique_ptr<platform::TcpStream> stream;
    Clock::time_point deadline;  // of the head, or of taking in what follows the reply
    bool replied = false;
    std::string head;         // what has arrived of the head; at most maxHeadBytes
    std::size_t drained = 0;  // after the reply: bytes taken in and ignored
  };
  // A complete head on its way to a handler, or in one.
  struct Request {
    std::unique_ptr<platform::TcpStream> stream;
    std::string received;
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

  // ---- The head loop ----

  void headLoop() {
    std::vector<std::unique_ptr<Held>> held;  // oldest first; dropped ones null until compacted
    std::size_t live = 0;                     // non-null entries of held
    std::vector<platform::TcpStream*> streams;
    std::vector<bool> readable;
    std::vector<char> buffer(std::max<std::size_t>(limits_.maxHeadBytes, 16 * 1024));
    Clock::time_point acceptPausedUntil{};

    const auto drop = [&](std::unique_ptr<Held>& h) {
      h->stream->close();
      h.reset();
      --live;
    };
    // Reads what has arrived; a complete head goes to the handlers, a connection that is over
    // is dropped; either way the entry is then empty.
    enum class Read { kept, handed, dropped };
    const auto readInto = [&](std::unique_ptr<Held>& h) {
      if (h->replied) {
        const std::size_t want = std::min(buffer.size(), kLingerBytes - h->drained);
        const auto n = h->stream->readAvailable(buffer.data(), want);
        if (n.ok() && !*n) return Read::kept;
        if (n.ok() && **n > 0 && (h->drained += **n) < kLingerBytes) return Read::kept;
        drop(h);
        return Read::dropped;
      }
      const std::size_t before = h->head.size();
      const auto n = h->stream->readAvailable(buffer.data(), limits_.maxHeadBytes - before);
      if (n.ok() && !*n) return Read::kept;
      if (!n.ok() || **n == 0) {
        drop(h);  // no reply
        return Read::dropped;
      }
      // The buffer grows with what the client sends, up to the head limit at most.
      if (h->head.capacity() < before + **n) {
        h->head.reserve(std::min(limits_.maxHeadBytes, std::max(before + **n, 2 * before)));
      }
      h->head.append(buffer.data(), **n);
      if (findHeadEnd(h->head, before)) {
        dispatch(Request{std::move(h->stream), std::move(h->head)});
        h.reset();
        --live;
        return Read::handed;
      }
      if (h->head.size() < limits_.maxHeadBytes) return Read::kept;
      drop(h);  // no reply
      return Read::dropped;
    };
    // Makes room for one more connection: drops the oldest one held, after a last read, so
    // that a head that has arrived meanwhile goes to the handlers instead of being dropped.
    const auto dropOldest = [&] {
      for (auto& h : held) {
        if (!h) continue;
        const Read read = readInto(h);
        if (read == Read::handed) continue;
        if (read == Read::kept) drop(h);
        return true;
      }
      return false;
    };

    for (;;) {
      bool accepting;
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        for (auto& stream : returned_) {
          auto h = std::make_unique<Held>();
          h->stream = std::move(stream);
          h->deadline = Clock::now() + kLingerTime;
          h->replied = true;
          held.push_back(std::move(h));
          ++live;
        }
        returned_.clear();
        // Room for a newcomer, or a held connection that may make room for one.
        accepting = live + handed_ < limits_.maxOpen || live > 0;
        waitingForRoom_ = !accepting;
      }
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> until;
      if (now < acceptPausedUntil) {
        accepting = false;
        until = acceptPausedUntil;
      }
      streams.clear();
      for (const auto& h : held) {
        if (!h) continue;
        streams.push_back(h->stream.get());
        if (!until || h->deadline < *until) until = h->deadline;
      }
      std::optional<std::chrono::milliseconds> timeout;
      if (until) {
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(*until - now));
      }
      const Result<bool> ready =
          waiter_->wait(accepting ? listener_.get() : nullptr, streams, timeout, readable);
      if (!ready.ok()) {
        // Out of memory, say: try again shortly rather than spin.
        std::unique_lock lock(mu_);
        retryCv_.wait_for(lock, kAcceptRetry, [&] { return closed_; });
        continue;
      }
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
      }

      // What has arrived, then the deadlines that have passed, then the newcomers.
      std::size_t i = 0;
      for (auto& h : held) {
        if (!h) continue;
        if (readable[i++]) readInto(h);
      }
      const Clock::time_point later = Clock::now();
      for (auto& h : held) {
        if (h && h->deadline <= later) drop(h);  // no reply
      }
      for (int taken = 0; *ready && accepting && taken < kAcceptBatch; ++taken) {
        // Only complete heads held: a newcomer waits in the system's queue until one is done.
        if (live == 0 && handedCount() >= limits_.maxOpen) break;
        auto accepted = listener_->acceptAvailable();
        if (!accepted.ok()) {
          // Out of descriptors, say: a dropped connection gives one back.
          if (!dropOldest()) acceptPausedUntil = Clock::now() + kAcceptRetry;
          break;
        }
        if (!*accepted) break;
        auto h = std::make_unique<Held>();
        h->stream = std::move(*accepted);
        h->deadline = Clock::now() + limits_.headTimeout;
        held.push_back(std::move(h));
        ++live;
        readInto(held.back());  // the head is often there already
        if (live + handedCount() > limits_.maxOpen) dropOldest();
      }
      std::erase_if(held, [](const std::unique_ptr<Held>& h) { return !h; });
    }

    // Closed: every connection the loop holds or has queued is cut.
    for (auto& h : held) {
      if (h) h->stream->close();
    }
    std::lock_guard lock(mu_);
    for (auto& request : queue_) request.stream->close();
    for (auto& stream : returned_) stream->close();
  }

  std::size_t handedCount() {
    std::lock_guard lock(mu_);
    return handed_;
  }

  // Queues a complete head for the handlers, starting one more when none is free.
  void dispatch(Request request) {
    {
      std::lock_guard lock(mu_);
      ++handed_;
      queue_.push_back(std::move(request));
      if (queue_.size() > idle_ && workers_.size() < limits_.maxHandlers) {
        auto worker = std::make_unique<Worker>();
        Worker& w = *worker;
        workers_.push_back(std::move(worker));
        w.thread = std::thread([this, &w] { workLoop(w); });
      }
    }
    workCv_.notify_one();
  }

  // ---- The handlers ----

  void workLoop(Worker& worker) {
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        workCv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        --idle_;
        if (closed_) return;
        request = std::move(queue_.front());
        queue_.pop_front();
        serving_.push_back(request.stream.get());
      }
      const bool handBack = serve(request, worker);
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        serving_.erase(std::find(serving_.begin(), serving_.end(), request.stream.get()));
        --handed_;
        if (handBack && !closed_) {
          returned_.push_back(std::move(request.stream));
          wake = true;
        }
        wake = wake || waitingForRoom_;
      }
      if (request.stream) request.stream->close();
      if (wake) waiter_->wake();
    }
  }

  // Answers one complete head; true when the connection goes back to the head loop to take in
  // what its client still sends.
  bool serve(Request& request, Worker& worker) {
    platform::TcpStream& stream = *request.stream;
    const ControlAnswer done =
        answerControlRequest(request.received, hooksFor(worker), token_, limits_.maxHeadBytes);
    if (!done.reply) return false;
    const bool written = stream.writeAll(*done.reply).ok();
    if (done.afterReply) {
      if (HookCall call(*this, worker); call) done.afterReply();
    }
    if (!written || !done.moreMayArrive) return false;
    // A body may still come: end the reply; the head loop takes in the rest, within bounds, so
    // that closing does not reset the connection under a reply not yet read.
    stream.shutdownWrite();
    return true;
  }

  const ControlHooks hooks_;
  const DesktopToken token_;
  const ControlLimits limits_;
  const std::unique_ptr<platform::TcpListener> listener_;
  const std::unique_ptr<platform::TcpWaiter> waiter_;
  const std::string url_;

  std::mutex mu_;
  std::condition_variable workCv_;   // a request was queued, or the server closes
  std::condition_variable retryCv_;  // the server closes (ends the head loop's pause)
  bool closed_ = false;              // guarded by mu_
  std::deque<Request> queue_;        // guarded by mu_: complete heads waiting for a handler
  // Guarded by mu_: the streams the handlers are serving, cut by close().
  std::vector<platform::TcpStream*> serving_;
  // Guarded by mu_: replies done whose client may still send, for the head loop to take back.
  std::vector<std::unique_ptr<platform::TcpStream>> returned_;
  std::size_t handed_ = 0;       // guarded by mu_: requests queued or being served
  bool waitingForRoom_ = false;  // guarded by mu_: the head loop waits for a request to end
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::size_t idle_ = 0;                          // guarded by mu_: workers waiting

  std::mutex joinMu_;  // one close() joins at a time
  std::thread loop_;
};

}  // namespace

Result<std::unique_ptr<ControlServer>> startControlServer(ControlHooks hooks, DesktopToken token,
                                                          ControlLimits limits) {
  if (token.text().empty()) return Status::Error("control endpoint: the desktop token is empty");
  if (!hooks.status || !hooks.requestCheck || !hooks.requestInstall) {
    return Status::Error("control endpoint: a hook is missing");
  }
  if (limits.maxHandlers == 0 || limits.maxHeadBytes == 0 || limits.headTimeout.count() <= 0 ||
      limits.maxOpen == 0) {
    return Status::Error("control endpoint: every limit must be above zero");
  }
  platform::allowConnections(limits.maxOpen);
  auto listener = platform::listenLoopback(0);
  if (!listener.ok()) return Status::Error("control endpoint: " + listener.message());
  auto waiter = platform::newTcpWaiter();
  if (!waiter.ok()) return Status::Error("control endpoint: " + waiter.message());
  return std::unique_ptr<ControlServer>(std::make_unique<ControlServerImpl>(
      std::move(hooks), std::move(token), limits, std::move(*listener), std::move(*waiter)));
}

}  // namespace kb::updater
