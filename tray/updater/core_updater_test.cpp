#include "updater/core_updater.h"

#include "updater/update_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_status.h"
#include "base/path.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/net.h"
#include "platform/system.h"
#include "updater/test_support.h"

namespace kb::updater {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using testing::MenuRecorder;
using Entry = MenuRecorder::Entry;
using namespace std::chrono_literals;

constexpr char kInstallerBody[] = "MZ installer of 1.0.3";

class CoreUpdaterTest : public ::testing::Test {
 protected:
  CoreUpdaterTest() {
    config_.feedUrl = server_.url("/feed.json");
    config_.appVersion = "1.0.2";
    config_.publicKey = testing::testPublicKey();
    config_.dataDir = [path = dir_.path()] { return path; };
  }

  std::shared_ptr<CoreUpdater> make() { return newCoreUpdater(config_, menu_.callback()); }

  // Serves a correctly signed feed offering the version, and its installer.
  void offer(const std::string& version, const std::string& installer = kInstallerBody) {
    server_.route("/i.exe", HttpRoute(installer));
    serveFeed(
        testing::signedManifest(version, server_.url("/i.exe"), testing::sha256Hex(installer)));
  }
  void serveFeed(const UpdateManifest& m) {
    server_.route("/feed.json", HttpRoute(testing::feedJson(m)));
  }

  std::string updatesDir() const { return dir_.file("updates"); }
  std::string installerPath(const std::string& version) const {
    return joinPath({updatesDir(), "Kestrelbay-" + version + ".exe"}, platform::pathStyle());
  }

  test::TempDir dir_;
  test::HttpTestServer server_;
  UpdaterConfig config_;
  MenuRecorder menu_;
};

PublicUpdateStatus statusOf(std::string state, std::optional<std::string> available = {},
                            std::optional<std::string> message = {}) {
  return {std::move(state), "1.0.2", std::move(available), std::move(message)};
}

TEST_F(CoreUpdaterTest, NewUpdaterIsIdleAndCallsNothing) {
  auto u = make();
  EXPECT_EQ(u->status(), statusOf("idle"));
  EXPECT_EQ(statusJson(u->status()),
            "{\"state\":\"idle\",\"currentVersion\":\"1.0.2\",\"availableVersion\":null,"
            "\"message\":null}\n");
  EXPECT_EQ(u->installer(), "");
  EXPECT_TRUE(menu_.entries().empty());
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(CoreUpdaterTest, SetStateStoresStateAndMessageOnly) {
  auto u = make();
  u->setState(UpdaterState::ready, "Update waits for: a, b");
  EXPECT_EQ(u->status(), statusOf("ready", {}, "Update waits for: a, b"));
  u->setState(UpdaterState::error, "");
  EXPECT_EQ(u->status(), statusOf("error"));
  u->setState(UpdaterState::current, "any text");
  EXPECT_EQ(u->status(), statusOf("current", {}, "any text"));
  EXPECT_TRUE(menu_.entries().empty());
}

TEST(StatusJsonTest, EscapesForSafeEmbedding) {
  struct Case {
    PublicUpdateStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{"ready", "1.0.2", "1.0.3", "Update waits for: <import> & \"jobs\""},
       R"({"state":"ready","currentVersion":"1.0.2","availableVersion":"1.0.3",)"
       R"("message":"Update waits for: \u003cimport\u003e \u0026 \"jobs\""})"
       "\n"},
      {{"error", "1.0.2", {}, "a\\b\n\t\x01\x1f\x7f"},
       R"({"state":"error","currentVersion":"1.0.2","availableVersion":null,)"
       R"("message":"a\\b\n\t\u0001\u001f)"
       "\x7f\"}\n"},
      {{"error", "1.0.2", {}, "line\xE2\x80\xA8para\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80"},
       R"({"state":"error","currentVersion":"1.0.2","availableVersion":null,)"
       R"("message":"line\u2028para\u2029)"
       "\xC3\xA9\xF0\x9F\x98\x80\"}\n"},
      {{"error", "1.0.2", {}, "bad\xFF\xC3(\xED\xA0\x80!"},
       R"({"state":"error","currentVersion":"1.0.2","availableVersion":null,)"
       R"("message":"bad\ufffd\ufffd(\ufffd\ufffd\ufffd!"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusJson(c.status), c.json);
}

TEST_F(CoreUpdaterTest, NewerVersionIsDownloadedAndMadeReady) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(menu_.entries(), (std::vector<Entry>{{"Checking for Updates...", false},
                                                 {"Downloading Kestrelbay 1.0.3...", false},
                                                 {"Install Kestrelbay 1.0.3", true}}));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  EXPECT_EQ(u->installer(), installerPath("1.0.3"));
  EXPECT_EQ(test::readAll(u->installer()), kInstallerBody);
  const auto feed = server_.requests().front();
  EXPECT_EQ(feed.path, "/feed.json");
  EXPECT_EQ(feed.method, "GET");
  EXPECT_FALSE(feed.header("x-kestrelbay-desktop-token").has_value());

  // A second check downloads again and replaces the file.
  offer("1.0.3", "MZ rebuilt installer");
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(server_.requestCount("/i.exe"), 2u);
  EXPECT_EQ(test::readAll(installerPath("1.0.3")), "MZ rebuilt installer");
}

TEST_F(CoreUpdaterTest, SameOrOlderVersionIsCurrentAndForgetsAnEarlierDownload) {
  for (const std::string version : {"1.0.2", "1.0.1", "1.0.2-beta.1", "v1.0.2"}) {
    offer("1.0.3");
    auto u = make();
    ASSERT_TRUE(u->check().ok());
    ASSERT_EQ(u->status().State, "ready");

    offer(version);
    ASSERT_TRUE(u->check().ok()) << version;
    EXPECT_EQ(u->status(), statusOf("current")) << version;
    EXPECT_EQ(u->installer(), "") << version;
    EXPECT_EQ(menu_.last(), (Entry{"Kestrelbay is up to date", true}));
    // The earlier installer's file stays on disk.
    EXPECT_TRUE(fs::exists(fs::u8path(installerPath("1.0.3"))));
  }
}

TEST_F(CoreUpdaterTest, FeedFailuresEndInErrorWithTheirMessage) {
  std::uint16_t closedPort = 0;
  {
    auto listener = platform::listenLoopback(0);
    ASSERT_TRUE(listener.ok());
    closedPort = (*listener)->port();
  }
  const std::string url = server_.url("/i.exe");
  const std::string digest = testing::sha256Hex(kInstallerBody);
  const UpdateManifest good = testing::signedManifest("1.0.3", url, digest);
  const std::string goodJson = testing::feedJson(good);
  std::string oversized = R"({"version":"1.0.3","pad":")" + std::string(1 << 20, 'x') + "\"}";

  struct Case {
    std::string name;
    std::string feedUrl;  // empty: the test server's feed
    HttpRoute route;
    std::string message;
    std::string error;  // exact, or empty for a platform error
  };
  const Case cases[] = {
      {"404", "", HttpRoute::status(404), "Update check failed",
       "update feed returned 404 Not Found"},
      {"304", "", HttpRoute::status(304), "Update check failed",
       "update feed returned 304 Not Modified"},
      {"204", "", HttpRoute::status(204), "Update check failed",
       "update feed returned 204 No Content"},
      {"no server", loopbackUrl(closedPort, "/feed.json"), HttpRoute(), "Update check failed", ""},
      {"not a URL", "not a url at all", HttpRoute(), "Update check failed", ""},
      {"malformed", "", HttpRoute("{\"version\":"), "Invalid update feed", ""},
      {"not an object", "", HttpRoute("[]"), "Invalid update feed", ""},
      {"wrong type", "", HttpRoute(R"({"version":1})"), "Invalid update feed", ""},
      {"beyond 1 MiB", "", HttpRoute(oversized).framing(HttpRoute::Framing::chunked),
       "Invalid update feed", ""},
      {"dropped mid-body", "", HttpRoute(goodJson.substr(0, 40)).declaredLength(goodJson.size()),
       "Invalid update feed", ""},
      {"empty object", "", HttpRoute("{}"), "Update signature invalid",
       "update URL must use HTTPS"},
      {"null", "", HttpRoute("null"), "Update signature invalid", "update URL must use HTTPS"},
      {"tampered version", "",
       HttpRoute(testing::feedJson({"1.0.4", good.URL, good.SHA256, good.Signature})),
       "Update signature invalid", "invalid manifest signature"},
      {"installer missing", "",
       HttpRoute(
           testing::feedJson(testing::signedManifest("1.0.3", server_.url("/none.exe"), digest))),
       "Update download failed", "download returned 404 Not Found"},
      {"installer digest wrong", "",
       HttpRoute(testing::feedJson(testing::signedManifest("1.0.3", url, std::string(64, '0')))),
       "Update download failed", "update checksum mismatch"},
  };
  server_.route("/i.exe", HttpRoute(kInstallerBody));
  for (const auto& c : cases) {
    config_.feedUrl = c.feedUrl.empty() ? server_.url("/feed.json") : c.feedUrl;
    server_.route("/feed.json", c.route);
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    const Status s = u->check();
    ASSERT_FALSE(s.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
    EXPECT_EQ(u->status().State, "error") << c.name;
    EXPECT_EQ(u->status().Message, c.message) << c.name;
    EXPECT_EQ(menu.entries().front(), (Entry{"Checking for Updates...", false})) << c.name;
    EXPECT_EQ(menu.last(), (Entry{c.message, true})) << c.name;
    EXPECT_EQ(u->installer(), "") << c.name;
    // Only a failed download has stored the new manifest.
    const bool downloadFailure = c.message == "Update download failed";
    EXPECT_EQ(u->status().AvailableVersion,
              downloadFailure ? std::optional<std::string>("1.0.3") : std::nullopt)
        << c.name;
    EXPECT_FALSE(fs::exists(fs::u8path(installerPath("1.0.3")))) << c.name;
  }
}

TEST_F(CoreUpdaterTest, FirstValueOfTheFeedCountsEvenBeforeMuchTrailingData) {
  offer("1.0.3");
  const UpdateManifest m =
      testing::signedManifest("1.0.3", server_.url("/i.exe"), testing::sha256Hex(kInstallerBody));
  server_.route("/feed.json",
                HttpRoute(testing::feedJson(m) + "\n" + std::string(3 << 20, ' ') + "{")
                    .framing(HttpRoute::Framing::closeDelimited));
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
}

TEST_F(CoreUpdaterTest, FailedCheckAfterReadyKeepsTheInstaller) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  const std::string installer = u->installer();
  ASSERT_FALSE(installer.empty());

  server_.route("/feed.json", HttpRoute::status(503));
  EXPECT_FALSE(u->check().ok());
  EXPECT_EQ(u->status(), statusOf("error", "1.0.3", "Update check failed"));
  EXPECT_EQ(menu_.last(), (Entry{"Update check failed", true}));
  EXPECT_EQ(u->installer(), installer);

  // A newer release whose download fails: its version is reported, the earlier installer held.
  server_.route("/i4.exe", HttpRoute::status(404));
  serveFeed(testing::signedManifest("1.0.4", server_.url("/i4.exe"), std::string(64, 'a')));
  EXPECT_FALSE(u->check().ok());
  EXPECT_EQ(u->status(), statusOf("error", "1.0.4", "Update download failed"));
  EXPECT_EQ(u->installer(), installer);
}

TEST_F(CoreUpdaterTest, CheckWhileAnotherRunsReturnsAtOnceAndChangesNothing) {
  offer("1.0.3");
  auto gate = std::make_shared<test::Gate>();
  server_.route("/i.exe", HttpRoute(kInstallerBody).gate(gate));
  auto u = make();
  std::thread first([&] { EXPECT_TRUE(u->check().ok()); });
  ASSERT_TRUE(server_.waitForRequests("/i.exe", 1));

  // The first check is downloading now.
  EXPECT_EQ(u->status(), statusOf("downloading", "1.0.3"));
  const auto menuBefore = menu_.entries();
  EXPECT_TRUE(u->check().ok());
  u->setState(UpdaterState::downloading, "");  // what a concurrent setState may do meanwhile
  EXPECT_EQ(u->status(), statusOf("downloading", "1.0.3"));
  EXPECT_EQ(menu_.entries(), menuBefore);
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);

  gate->open();
  first.join();
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  // Once the first is over, checks run again.
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
}

TEST_F(CoreUpdaterTest, DeadlineBoundsTheFeed) {
  config_.checkDeadline = 300ms;
  server_.route("/feed.json", HttpRoute("{}").headDelay(std::chrono::hours(1)));
  auto u = make();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(u->check().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(u->status(), statusOf("error", {}, "Update check failed"));
}

TEST_F(CoreUpdaterTest, DownloadIsBoundedByProgressNotByTheFeedDeadline) {
  // The installer arrives slowly, well past the feed's deadline, and still succeeds as long as
  // bytes keep coming; a stall beyond the idle limit fails it.
  config_.checkDeadline = 1s;
  config_.download.idleTimeout = 10s;
  const std::string body(64 * 1024, 'i');
  server_.route("/i.exe", HttpRoute(body).stall(1024, 1500ms));
  serveFeed(testing::signedManifest("1.0.3", server_.url("/i.exe"), testing::sha256Hex(body)));
  auto u = make();
  const Status slow = u->check();
  EXPECT_TRUE(slow.ok()) << slow.message();
  EXPECT_EQ(u->status().State, "ready");

  config_.download.idleTimeout = 200ms;
  server_.route("/i.exe", HttpRoute(body).stall(1024, std::chrono::hours(1)));
  fs::remove(fs::u8path(installerPath("1.0.3")));  // else the next check keeps it
  auto stalled = make();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stalled->check().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(stalled->status(), statusOf("error", "1.0.3", "Update download failed"));
  EXPECT_FALSE(fs::exists(fs::u8path(installerPath("1.0.3") + ".part")));
}

// A clock whose time a test moves. Each wait jumps to the moment asked for and then runs the
// test's step for that tick (with the worker's lock released); the step's result decides
// whether the worker goes on.
class FakeClock final : public ScheduleClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit FakeClock(time_point start) : now_(start) {}
  time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>& workerLock,
                 time_point when) override {
    std::function<bool(std::size_t)> step;
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(when);
      if (when > now_) now_ = when;
      step = step_;
      n = sleeps_.size();
    }
    workerLock.unlock();
    const bool goOn = step(n);
    workerLock.lock();
    return goOn;
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void onTick(std::function<bool(std::size_t)> step) {
    std::lock_guard lock(mu_);
    step_ = std::move(step);
  }
  std::vector<time_point> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::vector<time_point> sleeps_;
  std::function<bool(std::size_t)> step_;
};

// What activation sees of the rest of the program, with the answers a test chooses.
class FakeHost final : public ActivationHost {
 public:
  Readiness answer{true, {}};
  bool stops = true;
  Status launch;
  std::vector<std::string>
      calls;  // in order: "readiness", "stop", "launch <path> <arguments>", "end"
  // When set, each readiness question waits until it returns true (bounded by the test's wait).
  std::function<void()> beforeAnswer;

  Readiness readiness() override {
    record("readiness");
    if (beforeAnswer) beforeAnswer();
    return answer;
  }
  bool stopServer(std::chrono::milliseconds limit) override {
    record("stop " + std::to_string(limit.count()));
    return stops;
  }
  Status launchInstaller(const std::string& path, platform::InstallerFile& /*installer*/,
                         const std::vector<std::string>& arguments) override {
    std::string call = "launch " + path;
    for (const std::string& a : arguments) call += " " + a;
    record(std::move(call));
    return launch;
  }
  void endTray() override { record("end"); }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  mutable std::mutex mu_;
};

TEST_F(CoreUpdaterTest, ScheduleChecksAtOnceThenEveryPeriodAfterTheFirstCheckReturned) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  auto clock = std::make_shared<FakeClock>(t0);
  offer("1.0.2");
  // Each check takes a while on the fake clock: the first 7 minutes, later ones 50 hours
  // (as if the computer slept through the ticks).
  std::size_t checks = 0;
  auto u = newCoreUpdater(config_, [&](const std::string& label, bool enabled) {
    menu_.callback()(label, enabled);
    if (label == "Checking for Updates...") clock->advance(++checks == 1 ? 7min : 50h);
  });
  FakeHost host;
  clock->onTick([&](std::size_t tick) { return tick < 3; });
  UpdateWorker worker(u, host, 24h, clock);
  worker.run();  // returns only because the fake clock ends it

  EXPECT_EQ(menu_.entries().front(), (Entry{"Check for Updates", true}));
  EXPECT_EQ(server_.requestCount("/feed.json"), 3u);
  const auto returned = t0 + 7min;
  // One period after the first check returned; then whole periods from there, the ticks that
  // fell inside a long check dropped instead of made up.
  EXPECT_EQ(clock->sleeps(), (std::vector<FakeClock::time_point>{returned + 24h, returned + 24h * 4,
                                                                 returned + 24h * 7}));
}

TEST_F(CoreUpdaterTest, TickThatMeetsACheckStartedElsewhereIsLost) {
  auto clock = std::make_shared<FakeClock>(std::chrono::steady_clock::time_point{} + 1000h);
  offer("1.0.2");
  auto u = make();
  auto gate = std::make_shared<test::Gate>();
  std::thread elsewhere;
  clock->onTick([&](std::size_t tick) {
    if (tick == 1) {
      // A check of its own is under way when the tick comes.
      server_.route("/feed.json", HttpRoute("{}").gate(gate));
      elsewhere = std::thread([&] { (void)u->check(); });
      EXPECT_TRUE(server_.waitForRequests("/feed.json", 2));
      return true;
    }
    // The worker's check returned at once: no third request.
    EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
    gate->open();
    elsewhere.join();
    return false;
  });
  FakeHost host;
  UpdateWorker worker(u, host, 24h, clock);
  worker.run();
  const auto sleeps = clock->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1] - sleeps[0], 24h);
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
  EXPECT_EQ(u->status(), statusOf("error", {}, "Update signature invalid"));
}

TEST_F(CoreUpdaterTest, WorkerRunsQueuedRequestsOneAtATimeAndDropsACheckThatMeetsAnother) {
  // The first check waits at the gate; requests made meanwhile queue up behind it.
  auto gate = std::make_shared<test::Gate>();
  server_.route("/feed.json", HttpRoute("{}").gate(gate));
  auto u = make();
  FakeHost host;
  UpdateWorker worker(u, host);
  worker.start();
  ASSERT_TRUE(server_.waitForRequests("/feed.json", 1));
  worker.requestCheck();  // answered by the check under way: dropped
  worker.requestActivation();
  worker.requestActivation();  // the same request as the one queued
  gate->open();
  // The queued activation finds no installer and runs one check: the second and last request.
  ASSERT_TRUE(server_.waitForRequests("/feed.json", 2));
  ASSERT_TRUE(test::waitFor([&] { return menu_.entries().size() >= 5; }));
  EXPECT_TRUE(worker.stop(5s));
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
  EXPECT_EQ(u->status(), statusOf("error", {}, "Update signature invalid"));
  EXPECT_TRUE(host.recorded().empty());
}

TEST_F(CoreUpdaterTest, StopEndsAWaitingWorkerAtOnceAndReportsOneThatCannotEndInTime) {
  offer("1.0.2");
  auto u = make();
  FakeHost host;
  {
    UpdateWorker idle(u, host);
    idle.start();
    ASSERT_TRUE(test::waitFor([&] { return u->status().State == "current"; }));
    EXPECT_TRUE(idle.stop(5s));  // it waits for the next day: woken, not waited for
  }
  // A check whose feed stalls can't be cancelled before its deadline: stop() gives up at its
  // limit, and the worker ends later, when the stall does.
  auto gate = std::make_shared<test::Gate>();
  server_.route("/feed.json", HttpRoute("{}").gate(gate));
  auto stalled = make();
  UpdateWorker busy(stalled, host);
  busy.start();
  ASSERT_TRUE(server_.waitForRequests("/feed.json", 2));
  EXPECT_FALSE(busy.stop(100ms));
  gate->open();
  EXPECT_TRUE(busy.stop(10s));
  // A cancelled updater checks no more.
  EXPECT_FALSE(stalled->check().ok());
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
}

TEST_F(CoreUpdaterTest, ActivationOutcomes) {
  offer("1.0.3");
  struct Case {
    const char* name;
    Readiness answer;
    bool stops;
    Status launch;
    std::vector<std::string> calls;  // after "readiness"
    PublicUpdateStatus status;
    Entry entry;
  };
  const std::string installer = installerPath("1.0.3");
  const Case cases[] = {
      {"not ready",
       {false, {"a", "b"}},
       true,
       Status::Ok(),
       {},
       statusOf("ready", "1.0.3", "Update waits for: a, b"),
       {"Update waits for: a, b", true}},
      {"not ready, no reasons",
       {false, {}},
       true,
       Status::Ok(),
       {},
       statusOf("ready", "1.0.3", "Update waits for: "),
       {"Update waits for: ", true}},
      {"not stopped in time",
       {true, {}},
       false,
       Status::Ok(),
       {"stop 10000"},
       statusOf("error", "1.0.3", "Could not stop server for update"),
       {"Could not stop server for update", true}},
      {"installer missing",
       {true, {}},
       true,
       Status::Error("no such file"),
       {"stop 10000", "launch " + installer + " /SILENT /CLOSEAPPLICATIONS"},
       statusOf("error", "1.0.3", "Update launch failed"),
       {"Update launch failed", true}},
      {"installer started",
       {true, {"ignored"}},
       true,
       Status::Ok(),
       {"stop 10000", "launch " + installer + " /SILENT /CLOSEAPPLICATIONS", "end"},
       statusOf("ready", "1.0.3"),
       {"Install Kestrelbay 1.0.3", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    ASSERT_TRUE(u->check().ok());
    FakeHost host;
    host.answer = c.answer;
    host.stops = c.stops;
    host.launch = c.launch;
    u->activate(host);
    std::vector<std::string> calls = {"readiness"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(host.recorded(), calls);
    EXPECT_EQ(u->status(), c.status);
    EXPECT_EQ(menu.last(), c.entry);
    EXPECT_EQ(u->installer(), installer);  // kept for the next attempt
  }
}

TEST_F(CoreUpdaterTest, ActivationWithoutAnInstallerRunsOneCheck) {
  offer("1.0.2");
  auto u = make();
  FakeHost host;
  u->activate(host);
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);
  EXPECT_EQ(u->status(), statusOf("current"));
  EXPECT_TRUE(host.recorded().empty());
}

TEST_F(CoreUpdaterTest, OneInstallerEvenForActivationsThatMeetDuringTheReadinessQuestion) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  // The library server takes its time to answer; a second request comes meanwhile (a second
  // click, or POST /install from the library).
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  FakeHost host;
  host.beforeAnswer = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return answer; });
  };
  UpdateWorker worker(u, host);
  worker.start();
  worker.requestActivation();
  ASSERT_TRUE(test::waitFor([&] { return !host.recorded().empty(); }));
  worker.requestActivation();
  {
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::waitFor([&] { return host.recorded().size() >= 4; }));
  EXPECT_TRUE(worker.stop(5s));
  // The queued activation came after the installer had started: it asked, stopped and started
  // nothing.
  EXPECT_EQ(host.recorded(),
            (std::vector<std::string>{
                "readiness", "stop 10000",
                "launch " + installerPath("1.0.3") + " /SILENT /CLOSEAPPLICATIONS", "end"}));
  EXPECT_TRUE(u->handedOver());
  u->activate(host);
  EXPECT_EQ(host.recorded().size(), 4u);
}

TEST_F(CoreUpdaterTest, AnInstallerChangedSinceItsDownloadNeverStarts) {
  const std::string body = std::string(100000, 'i') + "MZ installer of 1.0.3";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"swapped in place, same size and time",
       [](const std::string& path) {
         const auto when = fs::last_write_time(fs::u8path(path));
         std::string bytes = test::readAll(path);
         bytes[bytes.size() / 2] ^= 1;
         ASSERT_TRUE(platform::writeFile(path, bytes).ok());
         fs::last_write_time(fs::u8path(path), when);
       }},
      {"cut short",
       [](const std::string& path) {
         fs::resize_file(fs::u8path(path), fs::file_size(fs::u8path(path)) - 1);
       }},
      {"gone", [](const std::string& path) { fs::remove(fs::u8path(path)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.0.3", body);
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    ASSERT_TRUE(u->check().ok());
    const std::string installer = u->installer();
    ASSERT_EQ(installer, installerPath("1.0.3"));
    c.change(installer);
    FakeHost host;
    u->activate(host);
    EXPECT_EQ(host.recorded(), (std::vector<std::string>{"readiness", "stop 10000"}));
    EXPECT_EQ(u->status(), statusOf("error", "1.0.3", "Update launch failed"));
    EXPECT_EQ(menu.last(), (Entry{"Update launch failed", true}));
    EXPECT_FALSE(fs::exists(fs::u8path(installer)));
    EXPECT_FALSE(u->handedOver());
    // The next activation checks again and fetches a good copy.
    const std::size_t downloads = server_.requestCount("/i.exe");
    u->activate(host);
    EXPECT_EQ(server_.requestCount("/i.exe"), downloads + 1);
    EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
    EXPECT_EQ(test::readAll(installer), body);
  }
}

TEST_F(CoreUpdaterTest, ACheckThatFindsTheSameInstallerKeepsItWithoutDownloadingAgain) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  const std::string installer = u->installer();
  const auto written = fs::last_write_time(fs::u8path(installer));
  ASSERT_TRUE(u->check().ok());  // the daily tick, say
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
  EXPECT_EQ(server_.requestCount("/i.exe"), 1u);
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  EXPECT_EQ(u->installer(), installer);
  EXPECT_EQ(fs::last_write_time(fs::u8path(installer)), written);
  EXPECT_EQ(menu_.last(), (Entry{"Install Kestrelbay 1.0.3", true}));

  // A later run finds it on disk just the same; a copy that no longer verifies is replaced.
  auto later = make();
  ASSERT_TRUE(later->check().ok());
  EXPECT_EQ(server_.requestCount("/i.exe"), 1u);
  EXPECT_EQ(later->installer(), installer);
  ASSERT_TRUE(platform::writeFile(installer, "MZ tampered").ok());
  auto third = make();
  ASSERT_TRUE(third->check().ok());
  EXPECT_EQ(server_.requestCount("/i.exe"), 2u);
  EXPECT_EQ(test::readAll(installer), kInstallerBody);
}

TEST_F(CoreUpdaterTest, WaitingMessageIsKeptOnlyForTheUpdateItWasAskedFor) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  EXPECT_TRUE(u->markWaiting("1.0.3", "Update waits for: a"));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3", "Update waits for: a"));
  EXPECT_FALSE(u->markWaiting("1.0.2", "Update waits for: b"));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3", "Update waits for: a"));

  // A check under way, or one that found something else since: what it set stands.
  auto gate = std::make_shared<test::Gate>();
  offer("1.0.4");
  server_.route("/feed.json",
                HttpRoute(testing::feedJson(testing::signedManifest(
                              "1.0.4", server_.url("/i.exe"), testing::sha256Hex(kInstallerBody))))
                    .gate(gate));
  std::thread checking([&] { (void)u->check(); });
  ASSERT_TRUE(server_.waitForRequests("/feed.json", 2));
  EXPECT_FALSE(u->markWaiting("1.0.3", "Update waits for: c"));
  gate->open();
  checking.join();
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.4"));
  EXPECT_FALSE(u->markWaiting("1.0.3", "Update waits for: d"));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.4"));
  offer("1.0.2");
  ASSERT_TRUE(u->check().ok());
  EXPECT_FALSE(u->markWaiting("1.0.4", "Update waits for: e"));
  EXPECT_EQ(u->status(), statusOf("current"));
}

TEST_F(CoreUpdaterTest, AHeldFirstCheckWaitsForItsReleaseARequestOrItsLimit) {
  offer("1.0.2");
  FakeHost host;
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::function<void(UpdateWorker&)> let;  // what lets the first check go
  };
  const Case cases[] = {
      {"released", 60s, [](UpdateWorker& w) { w.releaseFirstCheck(); }},
      {"asked for a check", 60s, [](UpdateWorker& w) { w.requestCheck(); }},
      {"its limit", 50ms, [](UpdateWorker&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requestCount("/feed.json");
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    UpdateWorker worker(u, host);
    worker.holdFirstCheck(c.limit);
    worker.start();
    // The entry is set at once; the check waits.
    ASSERT_TRUE(test::waitFor([&] { return !menu.entries().empty(); }));
    EXPECT_EQ(menu.entries().front(), (Entry{"Check for Updates", true}));
    c.let(worker);
    ASSERT_TRUE(test::waitFor([&] { return u->status().State == "current"; }));
    EXPECT_TRUE(worker.stop(5s));
    EXPECT_EQ(server_.requestCount("/feed.json"), before + 1);
  }
  // Stopped while held: it ends at once, having checked nothing.
  auto u = make();
  UpdateWorker held(u, host);
  held.holdFirstCheck(60s);
  held.start();
  EXPECT_TRUE(held.stop(5s));
  EXPECT_EQ(u->status(), statusOf("idle"));
}

}  // namespace
}  // namespace kb::updater
