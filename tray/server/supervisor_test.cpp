#include "server/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace kb {

// The supervisor's state and output reading, driven without a server.
class SupervisorTestAccess {
 public:
  static void setState(Supervisor& s, ServerState state) { s.setState(state); }
  static void consume(Supervisor& s, platform::PipeReader& reader) { s.consume(reader); }
};

namespace {

using namespace std::chrono_literals;

// An in-memory pipe that hands out its chunks one read at a time.
class ChunkPipe : public platform::PipeReader {
 public:
  explicit ChunkPipe(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    const std::size_t n = std::min(size, c.size());
    std::copy_n(c.data(), n, buffer);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  void cancel() override {}

 private:
  std::deque<std::string> chunks_;
};

// Records every state the callback saw, from any thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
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
  Supervisor s(4280, false, updater::DesktopToken("test-token"));
  EXPECT_EQ(serverStateName(s.currentState()), "stopped");
  SupervisorTestAccess::setState(s, ServerState::running);  // no callback: only stored
  EXPECT_EQ(serverStateName(s.currentState()), "running");
  Recorder r;
  s.setOnState(r.callback());
  SupervisorTestAccess::setState(s, ServerState::starting);
  SupervisorTestAccess::setState(s, ServerState::starting);
  EXPECT_EQ(r.get(), (std::vector<std::string>{"starting", "starting"}));
}

TEST(SupervisorState, CallbackMayReadTheState) {
  Supervisor s(4280, false, updater::DesktopToken("test-token"));
  std::string inside;
  s.setOnState([&](ServerState) { inside = serverStateName(s.currentState()); });
  SupervisorTestAccess::setState(s, ServerState::error);
  EXPECT_EQ(inside, "error");
}

TEST(SupervisorState, WaitForStateSemantics) {
  Supervisor s(4280, false, updater::DesktopToken("test-token"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.waitForState(ServerState::stopped, 10s));  // already there: no sleep
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(s.waitForState(ServerState::stopped, 0ms));
  EXPECT_FALSE(s.waitForState(ServerState::running, 0ms));
  EXPECT_FALSE(s.waitForState(ServerState::running, -5ms));

  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.waitForState(ServerState::running, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 100ms);  // never before the deadline

  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    SupervisorTestAccess::setState(s, ServerState::running);
  });
  EXPECT_TRUE(s.waitForState(ServerState::running, 10s));
  later.join();
}

TEST(SupervisorState, ConcurrentChangesAndReadsAreSafe) {
  Supervisor s(4280, false, updater::DesktopToken("test-token"));
  std::atomic<int> calls{0};
  s.setOnState([&](ServerState) { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        SupervisorTestAccess::setState(s, t % 2 ? ServerState::running : ServerState::starting);
        (void)serverStateName(s.currentState());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 2000);
  const ServerState last = s.currentState();
  EXPECT_TRUE(last == ServerState::running || last == ServerState::starting);
}

TEST(SupervisorState, StopWithoutAChildDoesNothing) {
  Supervisor s(4280, false, updater::DesktopToken("test-token"));
  Recorder r;
  s.setOnState(r.callback());
  s.stop();
  EXPECT_EQ(serverStateName(s.currentState()), "stopped");
  EXPECT_TRUE(r.get().empty());
}

TEST(Consume, ReadinessLineTurnsStartingIntoRunningOnce) {
  struct Case {
    ServerState initial;
    std::deque<std::string> chunks;
    ServerState want;
    int callbacks;
  };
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
    Supervisor s(4280, false, updater::DesktopToken("test-token"));
    SupervisorTestAccess::setState(s, c.initial);
    Recorder r;
    s.setOnState(r.callback());
    ChunkPipe pipe(c.chunks);
    SupervisorTestAccess::consume(
        s, pipe);  // no log file is open: lines are only tested for the marker
    EXPECT_EQ(s.currentState(), c.want) << c.chunks.front();
    EXPECT_EQ(static_cast<int>(r.get().size()), c.callbacks) << c.chunks.front();
  }
}

TEST(ReadLines, SplitsOutputIntoLogLines) {
  const std::string max(kMaxLineBytes, 'x');
  struct Case {
    std::deque<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\r\nb\n"}, {"a", "b"}},
      {{"a\rb\r\r\n"}, {"a\rb\r"}},  // only the last carriage return before the line feed goes
      {{"\n\n"}, {"", ""}},
      {{"tail"}, {"tail"}},
      {{"tail\r"}, {"tail"}},
      {{"one\ntw", "o\nthr", "ee"}, {"one", "two", "three"}},
      {{max + "\n"}, {max}},
      {{max + "yz\nnext\n"}, {max, "yz", "next"}},
      // A full line's line end, whole or cut between reads, makes no empty line of its own.
      {{max + "\r\nnext\n"}, {max, "next"}},
      {{max + "\r", "\nnext"}, {max, "next"}},
      {{max + "\r"}, {max}},
      {{max + "\r\r\n"}, {max, "\r"}},
      {{max + "\rz\n"}, {max, "\rz"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ChunkPipe pipe(c.chunks);
    std::vector<std::string> got;
    readLines(pipe, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(MergeEnvironment, LastEntryOfEachNameWinsInItsPosition) {
  const std::vector<std::string> inherited = {"PATH=/bin", "kestrelbay_no_open=0", "HOME=/h",
                                              "KESTRELBAY_PORT=1", "=C:=C:\\x"};
  const std::vector<std::string> extra = {"KESTRELBAY_PORT=4280", "KESTRELBAY_NO_OPEN=1"};
  EXPECT_EQ(mergeEnvironment(inherited, extra, /*ignoreCase=*/true),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "=C:=C:\\x", "KESTRELBAY_PORT=4280",
                                      "KESTRELBAY_NO_OPEN=1"}));
  EXPECT_EQ(mergeEnvironment(inherited, extra, /*ignoreCase=*/false),
            (std::vector<std::string>{"PATH=/bin", "kestrelbay_no_open=0", "HOME=/h", "=C:=C:\\x",
                                      "KESTRELBAY_PORT=4280", "KESTRELBAY_NO_OPEN=1"}));
}

// The whole launch is decided before anything starts: paths in the system's style, the server's
// own variables over inherited ones, the plugin repository only when given.
TEST(PlanServerLaunch, DecidesProgramArgumentsDirectoryAndEnvironment) {
  ServerLaunchInputs in;
  in.runtimeDir = R"(C:\Kestrelbay\runtime)";
  in.executableName = "node-runtime.exe";
  in.style = PathStyle::windows;
  in.port = 4281;
  in.token = "tok";
  in.controlUrl = "http://127.0.0.1:5000/";
  in.pluginCatalogUrl = "https://catalog.test/c.json";
  in.inheritedEnvironment = {"Path=C:\\bin", "kestrelbay_port=1", "KESTRELBAY_DESKTOP_TOKEN=old"};
  in.envNamesIgnoreCase = true;

  const platform::LaunchOptions plan = planServerLaunch(in);
  EXPECT_EQ(plan.executable, R"(C:\Kestrelbay\runtime\node-runtime.exe)");
  EXPECT_EQ(plan.args, (std::vector<std::string>{R"(C:\Kestrelbay\runtime\dist\server.js)"}));
  EXPECT_EQ(plan.workingDirectory, in.runtimeDir);
  EXPECT_TRUE(plan.hideWindow);
  EXPECT_TRUE(plan.containTree);
  EXPECT_EQ(plan.environment, (std::vector<std::string>{
                                  "Path=C:\\bin", "KESTRELBAY_PORT=4281", "KESTRELBAY_NO_OPEN=1",
                                  "KESTRELBAY_DESKTOP_TOKEN=tok",
                                  "KESTRELBAY_DESKTOP_CONTROL_URL=http://127.0.0.1:5000/",
                                  "KESTRELBAY_PLUGIN_CATALOG_URL=https://catalog.test/c.json"}));

  in.runtimeDir = "/opt/kestrelbay/runtime";
  in.executableName = "node-runtime";
  in.style = PathStyle::posix;
  in.bundledPluginRepository = "/opt/plugins";
  in.envNamesIgnoreCase = false;
  const platform::LaunchOptions posix = planServerLaunch(in);
  EXPECT_EQ(posix.executable, "/opt/kestrelbay/runtime/node-runtime");
  EXPECT_EQ(posix.args, (std::vector<std::string>{"/opt/kestrelbay/runtime/dist/server.js"}));
  // Names differ by case here, so the inherited lower-case one stays beside the server's own.
  EXPECT_EQ(posix.environment, (std::vector<std::string>{
                                   "Path=C:\\bin", "kestrelbay_port=1", "KESTRELBAY_PORT=4281",
                                   "KESTRELBAY_NO_OPEN=1", "KESTRELBAY_DESKTOP_TOKEN=tok",
                                   "KESTRELBAY_DESKTOP_CONTROL_URL=http://127.0.0.1:5000/",
                                   "KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=/opt/plugins",
                                   "KESTRELBAY_PLUGIN_CATALOG_URL=https://catalog.test/c.json"}));
}

}  // namespace
}  // namespace kb
