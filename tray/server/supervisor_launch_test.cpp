// Launches of the fake library server through the supervisor, on the real platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "base/text.h"
#include "fixtures/lib/fake_runtime.h"
#include "platform/net.h"
#include "server/output_lines.h"
#include "server/supervisor.h"

namespace kb {
namespace {

using namespace std::chrono_literals;
using Settings = std::map<std::string, std::string>;

// A loopback port that nothing listened on a moment ago, other than `besides`: the servers these
// tests start must not meet a real Kestrelbay (its default port is 4280) or another test run on
// the same machine.
std::int64_t unusedPort(std::int64_t besides = 0) {
  // Each listener closes when its iteration ends, so the returned port is free again for the
  // server under test. Port 0 lets the system choose; when it chooses `besides`, the next attempt
  // asks again, ten times at most. With the default of 0 the first port passes, since a bound port
  // is never 0.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto listener = platform::listenLoopback(0);
    EXPECT_TRUE(listener.ok()) << listener.message();
    if (!listener.ok()) return 0;
    if ((*listener)->port() != besides) return (*listener)->port();
  }
  ADD_FAILURE() << "no loopback port other than " << besides;
  return 0;
}

// Members initialise in declaration order and some depend on it: startPort needs configuredPort,
// and dataDir needs data. The hooks and the state callback write into `seen` through `this`, so a
// supervisor made here must not outlive the fixture.
class LaunchTest : public ::testing::Test {
 protected:
  // The supervisor's own port and the one a start asks for (which wins): two different ones.
  const std::int64_t configuredPort = unusedPort();
  const std::int64_t startPort = unusedPort(configuredPort);
  // Made once, as the app makes it.
  const DesktopToken token = *DesktopToken::generate();
  test::TempDir data;
  // Only a path so far: nothing here creates it, which lets RunsWithoutALogFile put a plain file
  // in its place.
  std::string dataDir = data.file("data");

  // What the hooks and the state callback recorded, written under `mu` because the callback may
  // run on another thread. An exitCode of -1 means that exitProcess has not been called.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> states;
    std::vector<std::string> dialogs;
    int exitCode = -1;
  } seen;

  // Takes the system's hooks and replaces the three that would look for a runtime, show a dialog
  // or end the test process. The runtime lambda holds its own copy of the path, as it is called
  // after this function has returned.
  SupervisorHooks hooks(const std::string& runtimeDir) {
    SupervisorHooks h = systemSupervisorHooks(
        RuntimeSearch::development, [this] { return dataDir; },
        [] { return std::string("https://catalog.test/c.json"); });
    h.resolveRuntimeDir = [runtimeDir]() -> Result<std::string> { return runtimeDir; };
    h.showFatalError = [this](const std::string& title, const std::string& message) {
      std::lock_guard lock(seen.mu);
      seen.dialogs.push_back(title + "|" + message);
    };
    h.exitProcess = [this](int code) {
      std::lock_guard lock(seen.mu);
      seen.exitCode = code;
    };
    return h;
  }

  // Sets the callback before handing the supervisor out, so the record begins with the first state
  // of a start.
  std::unique_ptr<Supervisor> make(const std::string& runtimeDir, bool exitOnFailure = false) {
    auto s = std::make_unique<Supervisor>(configuredPort, exitOnFailure, token, hooks(runtimeDir));
    s->setOnState([this](ServerState st) {
      std::lock_guard lock(seen.mu);
      seen.states.emplace_back(serverStateName(st));
    });
    return s;
  }

  // Returns a copy taken under the lock, so a test can compare it while another thread goes on
  // adding.
  std::vector<std::string> states() {
    std::lock_guard lock(seen.mu);
    return seen.states;
  }
  // The state reached and its callback run: the callback runs after the change, on the reader's
  // thread, so a waiter can see the state before the callback has been told.
  bool waitForRunning(Supervisor& s) {
    if (!s.waitForState(ServerState::running, std::chrono::seconds(20))) return false;
    return test::waitFor([&] {
      // Searches the whole record, not just its last entry, so a further change right after
      // running does not hide it.
      const auto seenStates = states();
      return std::find(seenStates.begin(), seenStates.end(), "running") != seenStates.end();
    });
  }
  std::string log() {
    return test::readAll(joinPath({dataDir, "tray.log"}, platform::pathStyle()));
  }
};

// Splits at line feeds only and keeps carriage returns, which the log test depends on. Text after
// the last line feed is dropped: "a\r\n\nb" gives "a\r" and "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1) {
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

TEST_F(LaunchTest, RunsLogsItsOutputAndStopsOnRequest) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  const std::string longLine(kMaxLineBytes, 'x');
  // The log must show "first" without its carriage return, "second\rstays" with its own, and an
  // empty line for the doubled line feed: only a carriage return right before a line feed is taken
  // off.
  rt.configure({{"before", "first\\r\\nsecond\\rstays\\n\\n"},
                {"long_line", std::to_string(kMaxLineBytes)},
                {"env_file", rt.file("env.txt")},
                {"args_file", rt.file("args.txt")},
                {"cwd_file", rt.file("cwd.txt")}});
  auto s = make(rt.dir());
  // start does not return until the server has ended, so it needs a thread of its own while this
  // one examines the running server.
  std::thread launch([&] { s->start(startPort); });
  ASSERT_TRUE(waitForRunning(*s)) << serverStateName(s->currentState()) << "\n" << log();
  EXPECT_EQ(s->port(), startPort);

  // The readiness line is expected as the fifth entry, so it must already be in the file when
  // running is reported.
  const auto logged = lines(log());
  ASSERT_GE(logged.size(), 5u) << log();
  EXPECT_EQ(logged[0], "first");
  EXPECT_EQ(logged[1], "second\rstays");
  EXPECT_EQ(logged[2], "");
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not the whole long line.
  EXPECT_TRUE(logged[3] == longLine) << "line of " << logged[3].size() << " bytes";
  EXPECT_EQ(logged[4], "Server listening on port " + std::to_string(startPort));

  // What the server was given.
  const std::string env = test::readAll(rt.file("env.txt"));
  EXPECT_NE(env.find("KESTRELBAY_PORT=" + std::to_string(startPort) + "\n"), std::string::npos);
  EXPECT_NE(env.find("KESTRELBAY_NO_OPEN=1\n"), std::string::npos);
  // No control URL was set, yet the variable is passed with an empty value: the line feed must
  // follow the equals sign directly.
  EXPECT_NE(env.find("KESTRELBAY_DESKTOP_CONTROL_URL=\n"), std::string::npos);
  EXPECT_NE(env.find("KESTRELBAY_PLUGIN_CATALOG_URL="), std::string::npos);
  EXPECT_EQ(env.find("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY"), std::string::npos);
  // Hides the fixture's token, hence `this->token` below. Its groups point into env, which must
  // stay alive and unchanged while they are read.
  std::smatch token;
  ASSERT_TRUE(
      std::regex_search(env, token, std::regex("KESTRELBAY_DESKTOP_TOKEN=([A-Za-z0-9_-]*)\n")));
  EXPECT_EQ(token[1].length(), 43);
  EXPECT_EQ(token[1].str(), this->token.text());
  const auto style = platform::pathStyle();
  EXPECT_NE(
      test::readAll(rt.file("args.txt")).find(joinPath({rt.dir(), "dist", "server.js"}, style)),
      std::string::npos);
  EXPECT_NE(test::readAll(rt.file("cwd.txt")).find(rt.dir()), std::string::npos);

  // Stopping the server lets start return; the record of states is complete only after the join.
  s->stop();
  launch.join();
  EXPECT_EQ(serverStateName(s->currentState()), "stopped");
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "running", "stopping", "stopped"}));
}

TEST_F(LaunchTest, EnvironmentEntriesReplaceInheritedOnes) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  // This server exits by itself, so start can run on this thread and env.txt can be read straight
  // after it.
  rt.configure({{"env_file", rt.file("env.txt")}, {"exit", "0"}, {"ready", "0"}});
  // The supervisor passes KESTRELBAY_NO_OPEN=1 itself. Where names ignore case, this inherited
  // entry must give way to it; elsewhere both must arrive.
  test::ScopedEnv mixed("kestrelbay_no_open", "0");
  test::ScopedEnv repo("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY", "C:\\plugins");
  test::ScopedEnv catalog("KESTRELBAY_PLUGIN_CATALOG_URL", "https://catalog.test/c.json");
  auto s = make(rt.dir());
  // Has to come before start, since the address goes into the environment the server is launched
  // with.
  s->setControlUrl("http://127.0.0.1:5555");
  s->start(configuredPort);
  const std::string env = test::readAll(rt.file("env.txt"));
  EXPECT_NE(env.find("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=C:\\plugins\n"), std::string::npos);
  EXPECT_NE(env.find("KESTRELBAY_PLUGIN_CATALOG_URL=https://catalog.test/c.json\n"),
            std::string::npos);
  EXPECT_NE(env.find("KESTRELBAY_DESKTOP_CONTROL_URL=http://127.0.0.1:5555\n"), std::string::npos);
  // Names that differ only in case are one variable where the system says so.
  const bool lowerKept = env.find("kestrelbay_no_open=0\n") != std::string::npos;
  EXPECT_EQ(lowerKept, !platform::envNamesIgnoreCase()) << env;
  EXPECT_NE(env.find("KESTRELBAY_NO_OPEN=1\n"), std::string::npos);
}

TEST_F(LaunchTest, ServerThatExitsByItselfEndsWithoutAFailureLine) {
  struct Case {
    std::string status;
    std::string finalState;
  };
  // Both cases share the fixture: the states are cleared for each, while the log keeps growing,
  // and the status in "bye 0" and "bye 3" tells their last words apart. Readiness comes on stderr,
  // so reaching running shows that this stream is read too.
  for (const Case& c : {Case{"0", "stopped"}, Case{"3", "error"}}) {
    test::FakeRuntime rt(KB_FAKE_SERVER, {{"exit", c.status},
                                          {"ready_stream", "stderr"},
                                          {"last_words", "bye " + c.status + "\\n"}});
    seen.states.clear();
    auto s = make(rt.dir());
    s->start(configuredPort);  // returns once the exit has been handled
    EXPECT_EQ(serverStateName(s->currentState()), c.finalState);
    EXPECT_EQ(states(), (std::vector<std::string>{"starting", "running", c.finalState}));
    // The last words written right before the exit are in the log; no failure line is added.
    EXPECT_NE(log().find("bye " + c.status + "\n"), std::string::npos) << log();
    // Looks for the end of a failure line's time and its separator, as in "12:30:05Z: ".
    EXPECT_FALSE(std::regex_search(log(), std::regex(R"(\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): )")));
  }
}

TEST_F(LaunchTest, LaunchFailuresAreLoggedAndReported) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  const auto style = platform::pathStyle();
  const std::string exe = joinPath({rt.dir(), platform::runtimeExecutableName()}, style);
  const std::string script = joinPath({rt.dir(), "dist", "server.js"}, style);
  const std::string missingDir = data.file("nowhere");
  struct Case {
    std::function<void()> arrange;
    std::string runtimeDir;
    std::string message;
  };
  // The order counts, because removals add up. In the third case both files are gone and the
  // executable is the one reported, so it is checked first; swapped with the second case, the
  // missing script would never be named.
  const Case cases[] = {
      {[] {}, missingDir,
       "runtime executable missing: " +
           joinPath({missingDir, platform::runtimeExecutableName()}, style)},
      {[&] { ASSERT_TRUE(platform::removeFile(script).ok()); }, rt.dir(),
       "server missing: " + script},
      {[&] { ASSERT_TRUE(platform::removeFile(exe).ok()); }, rt.dir(),
       "runtime executable missing: " + exe},
  };
  // The log is kept from case to case and each failure must add exactly one line, so the expected
  // size goes 1, 2, 3.
  int expectedLines = 0;
  for (const auto& c : cases) {
    c.arrange();
    seen.states.clear();
    seen.dialogs.clear();
    seen.exitCode = -1;
    auto s = make(c.runtimeDir, /*exitOnFailure=*/true);
    s->start(configuredPort);
    EXPECT_EQ(serverStateName(s->currentState()), "error");
    EXPECT_EQ(states(), (std::vector<std::string>{"starting", "error"}));
    EXPECT_EQ(seen.dialogs, (std::vector<std::string>{"Kestrelbay could not start|" + c.message}));
    EXPECT_EQ(seen.exitCode, 1);
    const auto logged = lines(log());
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(++expectedLines));
    EXPECT_TRUE(std::regex_match(
        logged.back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d): (.*))")))
        << logged.back();
    // The time has colons but none followed by a space, so the first ": " ends it. "12:30:05Z:
    // server missing: x" leaves "server missing: x", with the message's own separator kept.
    EXPECT_EQ(logged.back().substr(logged.back().find(": ") + 2), c.message);
  }

  // Without exitOnFailure (the smoke test) there is no dialog and no exit.
  seen.dialogs.clear();
  // The last case left 1 here; without the reset the check below could not tell an old exit from a
  // new one.
  seen.exitCode = -1;
  auto quiet = make(missingDir, /*exitOnFailure=*/false);
  quiet->start(configuredPort);
  EXPECT_EQ(serverStateName(quiet->currentState()), "error");
  EXPECT_TRUE(seen.dialogs.empty());
  EXPECT_EQ(seen.exitCode, -1);
}

TEST_F(LaunchTest, SecondStartWhileRunningChangesNothing) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  auto s = make(rt.dir());
  std::thread launch([&] { s->start(startPort); });
  ASSERT_TRUE(waitForRunning(*s));
  const auto before = states();
  // Called on this thread, so it must return while the server runs; if it waited as the first
  // start does, the stop below would never be reached.
  s->start(5000);
  EXPECT_EQ(states(), before);
  EXPECT_EQ(s->port(), startPort);
  s->stop();
  launch.join();
}

TEST_F(LaunchTest, StopIsFinalEvenBeforeTheServerExists) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  rt.configure({{"pid_file", rt.file("server.pid")}});
  // Quit while the launch is still looking for the runtime: the launch goes on afterwards and
  // must not leave a server behind.
  std::mutex mu;
  // A handshake between the two threads: `looking` says that the launch is inside the hook,
  // `released` lets it leave. Both are guarded by `mu`.
  std::condition_variable cv;
  bool looking = false, released = false;
  SupervisorHooks h = hooks(rt.dir());
  h.resolveRuntimeDir = [&, dir = rt.dir()]() -> Result<std::string> {
    std::unique_lock lock(mu);
    looking = true;
    cv.notify_all();
    // The wait gives up `mu` while it blocks, so the test can take it to read `looking` and set
    // `released`.
    cv.wait(lock, [&] { return released; });
    return dir;
  };
  Supervisor s(configuredPort, false, token, h);
  s.setOnState([this](ServerState st) {
    std::lock_guard lock(seen.mu);
    seen.states.emplace_back(serverStateName(st));
  });
  std::thread launch([&] { s.start(startPort); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return looking; });
  }
  // Must return while the launch is still held in the hook: `released` is set only afterwards, so
  // a stop that waited for the launch would hang here.
  s.stop();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  launch.join();
  // Neither running nor error appears: finding the runtime after the stop counts as no failure.
  EXPECT_EQ(states(), (std::vector<std::string>{"starting", "stopping", "stopped"}));
  EXPECT_FALSE(platform::pathExists(rt.file("server.pid"))) << "a server was started";

  // Nothing launches after a stop.
  s.start(startPort);
  // Still the three states from above, so this start did not even report starting.
  EXPECT_EQ(states().size(), 3u);
  EXPECT_FALSE(platform::pathExists(rt.file("server.pid")));
}

TEST_F(LaunchTest, RunsWithoutALogFile) {
  test::FakeRuntime rt(KB_FAKE_SERVER, {});
  // A plain file in the directory's place makes openLog fail, and the launch must go on without a
  // log.
  ASSERT_TRUE(platform::writeFile(dataDir, "a file where the data directory should be").ok());
  auto s = make(rt.dir());
  std::thread launch([&] { s->start(startPort); });
  // EXPECT lets the test go on to stop and join even when the wait times out.
  EXPECT_TRUE(s->waitForState(ServerState::running, 20s));
  s->stop();
  launch.join();
  EXPECT_EQ(serverStateName(s->currentState()), "stopped");
}

}  // namespace
}  // namespace kb
