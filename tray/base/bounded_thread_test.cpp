/*
 * Checks the bounded waits and joins on a body held open by a promise, on one that ends by itself,
 * and on an object without a thread. Bounds of a minute only cap a hang; a passing run does not
 * use them up.
 */
#include "base/bounded_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace kb {
namespace {

using std::chrono::milliseconds;

TEST(BoundedThread, ABodyThatHasNotReturnedIsLeftRunningUntilItDoes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  BoundedThread t([&] {
    released.wait();
    ended = true;
  });
  // The body is blocked on the future, so neither 20 ms nor a deadline already reached can see it
  // end.
  EXPECT_FALSE(t.joinWithin(milliseconds(20)));
  EXPECT_FALSE(t.waitUntil(std::chrono::steady_clock::now()));
  EXPECT_FALSE(ended.load());
  release.set_value();
  EXPECT_TRUE(t.joinWithin(milliseconds(60'000)));
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(t.joinWithin(milliseconds(0))) << "joined already";
}

TEST(BoundedThread, WaitingSeesTheEndWithoutJoiningAndJoinTakesItThen) {
  std::atomic<int> runs{0};
  BoundedThread t([&] { ++runs; });
  ASSERT_TRUE(t.waitFor(milliseconds(60'000)));
  EXPECT_TRUE(t.waitFor(milliseconds(0)));
  t.join();
  t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(BoundedThread, NoThreadStartedCountsAsEnded) {
  BoundedThread none;
  EXPECT_TRUE(none.waitFor(milliseconds(0)));
  EXPECT_TRUE(none.joinWithin(milliseconds(0)));
  none.join();
}

TEST(BoundedThread, TheDestructorJoinsAStartedThread) {
  std::atomic<bool> ended{false};
  {
    BoundedThread t;
    t.start([&] { ended = true; });
  }
  // Leaving the inner scope ran the destructor, so the flag is settled here without any wait.
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace kb
