// The thread joined within a bound (bounded_thread.h).
#include "base/bounded_thread.h"

#include <utility>

namespace kb {

void BoundedThread::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    // Taken only once the body has returned: held while it runs, the lock would keep waitUntil()
    // from giving up at its deadline.
    std::lock_guard lock(mu_);
    done_ = true;
    doneCv_.notify_all();
  });
}

bool BoundedThread::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mu_);
  // The predicate catches an end that came before the wait began and ignores spurious wakeups.
  return doneCv_.wait_until(lock, deadline, [this] { return done_; });
}

bool BoundedThread::joinWithin(std::chrono::milliseconds limit) {
  if (!waitFor(limit)) return false;
  join();
  return true;
}

void BoundedThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kb
