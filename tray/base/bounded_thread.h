// A thread whose end its owner can wait for within a bound: the one way this program joins a
// thread that may be stuck inside a call the system does not cancel (a stalled network call, a
// dialog left open). When the bound passes the owner decides what follows (it notes it and ends
// the process, or ends what the thread waits on and joins it then).
//
// Threads: every member is called by the owner's thread only; the body runs on the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kb {

class BoundedThread {
 public:
  BoundedThread() = default;
  // Starts the thread at once.
  explicit BoundedThread(std::function<void()> body) { start(std::move(body)); }
  // Joins the thread (see join()).
  ~BoundedThread() { join(); }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // Starts the thread, which runs `body`. Once per object.
  void start(std::function<void()> body);

  // Waits until `deadline` for the body to return; true when it has, or when no thread was
  // started. The thread is not joined.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  bool waitFor(std::chrono::milliseconds limit) {
    return waitUntil(std::chrono::steady_clock::now() + limit);
  }

  // Waits up to `limit` for the body to return and joins the thread: true when it is joined (or
  // none was started); false, leaving the thread running, when the body is still under way.
  bool joinWithin(std::chrono::milliseconds limit);

  // Joins the thread without a bound, when one was started and is not joined yet: for a body
  // that the owner has made end (or has seen end, through waitUntil()).
  void join();

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by mu_: the body has returned
};

}  // namespace kb
