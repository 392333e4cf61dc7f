/*
 * Drives a Supervisor by storing states and feeding it output directly, so no process, port or log
 * is involved and the empty hooks suffice. The access class passes calls on to setState and
 * consume, and a Recorder collects what the state callback reports. The state tests cover storing,
 * reporting and waiting, also across threads. The last test feeds chunks of output through a pipe
 * and checks both the final state and the number of callbacks.
 */
#include "server/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "support/server/chunk_pipe.h"

namespace kb {

// The supervisor's state and output reading, driven without a server.
class SupervisorTestAccess {
 public:
  static void setState(Supervisor& s, ServerState state) { s.setState(state); }
  // Reads on the calling thread, so the tests can check the outcome as soon as it returns.
  static void consume(Supervisor& s, platform::PipeReader& reader) { s.consume(reader); }
};

namespace {

using namespace std::chrono_literals;

// Records every state the callback saw, from any thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  // The returned callback points to this recorder, which must therefore live until the last state
  // change.
  Supervisor::StateCallback callback() {
    return [this](ServerState s) {
      std::lock_guard lock(mu);
      seen.emplace_back(serverStateName(s));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(SupervisorState, StartsStoppedAndReportsEveryStore) {
  Supervisor s(4280, false, DesktopToken("test-token"), {});
  EXPECT_EQ(serverStateName(s.currentState()), "stopped");
  SupervisorTestAccess::setState(s, ServerState::running);  // no callback: only stored
  EXPECT_EQ(serverStateName(s.currentState()), "running");
  Recorder r;
  s.setOnState(r.callback());
  SupervisorTestAccess::setState(s, ServerState::starting);
  // Storing the same state again is reported again: repeats are not filtered out.
  SupervisorTestAccess::setState(s, ServerState::starting);
  EXPECT_EQ(r.get(), (std::vector<std::string>{"starting", "starting"}));
}

TEST(SupervisorState, CallbackMayReadTheState) {
  Supervisor s(4280, false, DesktopToken("test-token"), {});
  std::string inside;
  // Reads the state on the thread that is changing it. The new value must be stored before the
  // callback runs, and a plain mutex still held by setState would block this read.
  s.setOnState([&](ServerState) { inside = serverStateName(s.currentState()); });
  SupervisorTestAccess::setState(s, ServerState::error);
  EXPECT_EQ(inside, "error");
}

TEST(SupervisorState, WaitForStateSemantics) {
  Supervisor s(4280, false, DesktopToken("test-token"), {});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.waitForState(ServerState::stopped, 10s));  // already there: no sleep
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(s.waitForState(ServerState::stopped, 0ms));
  // A timeout of zero or less still compares the current state once, then gives up without
  // sleeping.
  EXPECT_FALSE(s.waitForState(ServerState::running, 0ms));
  EXPECT_FALSE(s.waitForState(ServerState::running, -5ms));

  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.waitForState(ServerState::running, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 100ms);  // never before the deadline

  // Changes the state while the main thread is probably waiting. If the change comes first, the
  // wait succeeds at once, so the result does not depend on timing.
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    SupervisorTestAccess::setState(s, ServerState::running);
  });
  EXPECT_TRUE(s.waitForState(ServerState::running, 10s));
  later.join();
}

TEST(SupervisorState, ConcurrentChangesAndReadsAreSafe) {
  Supervisor s(4280, false, DesktopToken("test-token"), {});
  std::atomic<int> calls{0};
  s.setOnState([&](ServerState) { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it. Even threads store starting and odd ones
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        SupervisorTestAccess::setState(s, t % 2 ? ServerState::running : ServerState::starting);
        (void)serverStateName(s.currentState());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 500 stores each make 2000 callbacks; none may be lost or merged, though many
  // stores repeat the state.
  EXPECT_EQ(calls.load(), 2000);
  const ServerState last = s.currentState();
  EXPECT_TRUE(last == ServerState::running || last == ServerState::starting);
}

TEST(SupervisorState, StopWithoutAChildDoesNothing) {
  Supervisor s(4280, false, DesktopToken("test-token"), {});
  Recorder r;
  s.setOnState(r.callback());
  s.stop();
  EXPECT_EQ(serverStateName(s.currentState()), "stopped");
  // Not even stopping is reported when the supervisor is stopped already.
  EXPECT_TRUE(r.get().empty());
}

TEST(Consume, ReadinessLineTurnsStartingIntoRunningOnce) {
  struct Case {
    ServerState initial;
    std::deque<std::string> chunks;
    ServerState want;
    int callbacks;
  };
  // The marker is matched with its case, anywhere in a line, across chunks ("Server list" + "ening
  // on 1") and in a last line without a line feed. Only starting turns into running; a second
  // marker or any other initial state brings no callback.
  const Case cases[] = {
      {ServerState::starting, {"boot\nServer listening on port 3000\n"}, ServerState::running, 1},
      {ServerState::starting,
       {"Server list", "ening on 1\nServer listening again\n"},
       ServerState::running,
       1},
      {ServerState::starting, {"server listening on port 3000\n"}, ServerState::starting, 0},
      {ServerState::starting, {"no line end: Server listening"}, ServerState::running, 1},
      {ServerState::stopping, {"Server listening on port 3000\n"}, ServerState::stopping, 0},
      {ServerState::running, {"Server listening on port 3000\n"}, ServerState::running, 0},
      {ServerState::error, {"Server listening on port 3000\n"}, ServerState::error, 0},
  };
  for (const auto& c : cases) {
    Supervisor s(4280, false, DesktopToken("test-token"), {});
    // Stored before the callback is set, so the initial state is not counted among the callbacks.
    SupervisorTestAccess::setState(s, c.initial);
    Recorder r;
    s.setOnState(r.callback());
    test::ChunkPipe pipe(c.chunks);
    SupervisorTestAccess::consume(
        s, pipe);  // no log file is open: lines are only tested for the marker
    EXPECT_EQ(s.currentState(), c.want) << c.chunks.front();
    EXPECT_EQ(static_cast<int>(r.get().size()), c.callbacks) << c.chunks.front();
  }
}

}  // namespace
}  // namespace kb
