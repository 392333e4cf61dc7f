#include "updater/update_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"
#include "support/updater/updater_test_fixture.h"

namespace kb::updater {
namespace {

using namespace testing;  // the updater's test fixture and fakes
namespace fs = std::filesystem;
using test::HttpRoute;
using Entry = MenuRecorder::Entry;
using namespace std::chrono_literals;

class UpdateWorkerTest : public CoreUpdaterTest {
 protected:
  // What an installation asks of the rest of the program, in order, once its server agreed.
  std::vector<std::string> installation() const {
    return {"readiness", "stop 10000", "launch /SILENT /CLOSEAPPLICATIONS", "end"};
  }
  // Starts the worker and waits for its first check to leave the update of 1.0.3 ready.
  void startReady(UpdateWorker& worker, const CoreUpdater& u) {
    worker.start();
    ASSERT_TRUE(test::waitFor([&] { return u.status() == statusOf("ready", "1.0.3"); }));
  }
};

// A clock whose time a test moves. Each wait jumps to the moment asked for and then runs the
// test's step for that tick (with the worker's lock released); the step's result decides
// whether the worker goes on. waitForEnd() waits until a step has ended the worker's schedule.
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
    if (!goOn) {
      std::lock_guard lock(mu_);
      ended_ = true;
      endedCv_.notify_all();
    }
    workerLock.lock();
    return goOn;
  }
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return endedCv_.wait_for(lock, 60s, [&] { return ended_; });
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
  bool ended_ = false;
  std::condition_variable endedCv_;
};

// Runs the worker on its thread until the fake clock ends its schedule, then joins it.
void runUntilTheClockEnds(UpdateWorker& worker, FakeClock& clock) {
  worker.start();
  ASSERT_TRUE(clock.waitForEnd());
  EXPECT_TRUE(worker.stop(10s));
}

TEST_F(UpdateWorkerTest, ScheduleChecksAtOnceThenEveryPeriodAfterTheFirstCheckReturned) {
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
  runUntilTheClockEnds(worker, *clock);

  EXPECT_EQ(menu_.entries().front(), (Entry{"Check for Updates", true}));
  EXPECT_EQ(server_.requestCount("/feed.json"), 3u);
  const auto returned = t0 + 7min;
  // One period after the first check returned; then whole periods from there, the ticks that
  // fell inside a long check dropped instead of made up.
  EXPECT_EQ(clock->sleeps(), (std::vector<FakeClock::time_point>{returned + 24h, returned + 24h * 4,
                                                                 returned + 24h * 7}));
}

TEST_F(UpdateWorkerTest, TickThatMeetsACheckStartedElsewhereIsLost) {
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
  runUntilTheClockEnds(worker, *clock);
  const auto sleeps = clock->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1] - sleeps[0], 24h);
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
  EXPECT_EQ(u->status(), statusOf("error", {}, "Update signature invalid"));
}

TEST_F(UpdateWorkerTest, WorkerRunsQueuedRequestsOneAtATimeAndDropsACheckThatMeetsAnother) {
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

TEST_F(UpdateWorkerTest, StopEndsAWaitingWorkerAtOnceAndReportsOneThatCannotEndInTime) {
  offer("1.0.2");
  auto u = make();
  FakeHost host;
  {
    UpdateWorker idle(u, host);
    idle.start();
    ASSERT_TRUE(test::waitFor([&] { return u->status().state == "current"; }));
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

TEST_F(UpdateWorkerTest, OneInstallerEvenForActivationsThatMeetDuringTheReadinessQuestion) {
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
  EXPECT_EQ(host.recorded(), installation());
  EXPECT_TRUE(u->handedOver());
  u->install(host);
  EXPECT_EQ(host.recorded().size(), 4u);
}

TEST_F(UpdateWorkerTest, AHeldFirstCheckWaitsForItsReleaseARequestOrItsLimit) {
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
    ASSERT_TRUE(test::waitFor([&] { return u->status().state == "current"; }));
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

// A click on the update entry: the install rule asks the library server once, then the
// installation hands over, or says on the state and the entry why it did not.
TEST_F(UpdateWorkerTest, ActivationOutcomes) {
  offer("1.0.3");
  struct Case {
    const char* name;
    Readiness answer;
    bool stops;
    Status launch;
    std::vector<std::string> calls;  // after "readiness"
    PublicUpdateStatus status;
    Entry entry;
    bool handingOver;  // afterwards: a later start of the program must not take over
  };
  const std::string installer = installerPath("1.0.3");
  const Case cases[] = {
      {"not ready",
       {false, {"a", "b"}},
       true,
       Status::Ok(),
       {},
       statusOf("ready", "1.0.3", "Update waits for: a, b"),
       {"Update waits for: a, b", true},
       false},
      {"not ready, no reasons",
       {false, {}},
       true,
       Status::Ok(),
       {},
       statusOf("ready", "1.0.3", "Update waits for: "),
       {"Update waits for: ", true},
       false},
      {"not stopped in time",
       {true, {}},
       false,
       Status::Ok(),
       {"stop 10000"},
       statusOf("error", "1.0.3", "Could not stop server for update"),
       {"Could not stop server for update", true},
       false},
      {"installer missing",
       {true, {}},
       true,
       Status::Error("no such file"),
       {"stop 10000", "launch /SILENT /CLOSEAPPLICATIONS"},
       statusOf("error", "1.0.3", "Update launch failed"),
       {"Update launch failed", true},
       false},
      {"installer started",
       {true, {"ignored"}},
       true,
       Status::Ok(),
       {"stop 10000", "launch /SILENT /CLOSEAPPLICATIONS", "end"},
       statusOf("ready", "1.0.3"),
       {"Install Kestrelbay 1.0.3", true},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    FakeHost host;
    host.answer = c.answer;
    host.stops = c.stops;
    host.launch = c.launch;
    UpdateWorker worker(u, host);
    startReady(worker, *u);
    worker.requestActivation();
    std::vector<std::string> calls = {"readiness"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    ASSERT_TRUE(test::waitFor([&] { return host.recorded().size() >= calls.size(); }));
    EXPECT_TRUE(worker.stop(5s));  // joined once the activation under way has ended
    EXPECT_EQ(host.recorded(), calls);
    EXPECT_EQ(u->status(), c.status);
    EXPECT_EQ(menu.last(), c.entry);
    EXPECT_EQ(u->handingOver(), c.handingOver);
    EXPECT_EQ(installerOf(u), installer);  // kept for the next attempt
  }
}

// The click and the library server's request meet the same rule, but only a click retries an
// installation that failed: the request asks for an update in the state "ready", nothing else.
TEST_F(UpdateWorkerTest, AfterAFailedInstallationAClickTriesAgainAndARequestIsNotReady) {
  offer("1.0.3");
  auto u = make();
  FakeHost host;
  host.stops = false;
  UpdateWorker worker(u, host);
  startReady(worker, *u);
  worker.requestActivation();
  ASSERT_TRUE(test::waitFor([&] {
    return menu_.last() == Entry{"Could not stop server for update", true};
  }));
  ASSERT_EQ(u->status(), statusOf("error", "1.0.3", "Could not stop server for update"));
  const InstallAnswer answer = worker.requestInstall();
  EXPECT_EQ(answer.verdict, InstallVerdict::notReady);
  EXPECT_FALSE(answer.start);
  EXPECT_EQ(host.recorded(), (std::vector<std::string>{"readiness", "stop 10000"}));

  host.stops = true;
  worker.requestActivation();
  ASSERT_TRUE(test::waitFor([&] { return host.recorded().size() >= 6; }));
  EXPECT_TRUE(worker.stop(5s));
  EXPECT_EQ(host.recorded(),
            (std::vector<std::string>{"readiness", "stop 10000", "readiness", "stop 10000",
                                      "launch /SILENT /CLOSEAPPLICATIONS", "end"}));
  EXPECT_TRUE(u->handedOver());
}

TEST_F(UpdateWorkerTest, AnInstallerChangedSinceItsDownloadNeverStarts) {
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
    FakeHost host;
    UpdateWorker worker(u, host);
    startReady(worker, *u);
    const std::string installer = installerOf(u);
    ASSERT_EQ(installer, installerPath("1.0.3"));
    c.change(installer);
    worker.requestActivation();
    // The failure's last step is the entry.
    ASSERT_TRUE(test::waitFor([&] { return menu.last() == Entry{"Update launch failed", true}; }));
    EXPECT_EQ(host.recorded(), (std::vector<std::string>{"readiness", "stop 10000"}));
    EXPECT_EQ(u->status(), statusOf("error", "1.0.3", "Update launch failed"));
    EXPECT_FALSE(fs::exists(fs::u8path(installer)));
    EXPECT_FALSE(u->handedOver());
    EXPECT_FALSE(u->handingOver());
    // The next activation checks again and fetches a good copy.
    const std::size_t downloads = server_.requestCount("/i.exe");
    worker.requestActivation();
    ASSERT_TRUE(test::waitFor([&] {
      return server_.requestCount("/i.exe") == downloads + 1 &&
             menu.last() == Entry{"Install Kestrelbay 1.0.3", true};
    }));
    EXPECT_TRUE(worker.stop(5s));
    EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
    EXPECT_EQ(test::readAll(installer), body);
  }
}

// The library server's request to install: the worker asks the server once, and the
// installation it accepts does not ask again.
TEST_F(UpdateWorkerTest, InstallRequestAsksTheServerOnceAndTheInstallationDoesNotAskAgain) {
  struct Refused {
    const char* name;
    const char* offered;
    Readiness server;
    InstallVerdict verdict;
    std::vector<std::string> asked;
    PublicUpdateStatus status;  // the menu is left as the check set it
  };
  const Refused refused[] = {
      {"no update ready: nothing is asked",
       "1.0.2",
       {true, {}},
       InstallVerdict::notReady,
       {},
       statusOf("current")},
      {"the server must finish its work: the state says for what",
       "1.0.3",
       {false, {"indexing", "thumbnails"}},
       InstallVerdict::mustWait,
       {"readiness"},
       statusOf("ready", "1.0.3", "Update waits for: indexing, thumbnails")},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    offer(c.offered);
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    ASSERT_TRUE(u->check().ok());
    const auto entry = menu.last();
    FakeHost host;
    host.answer = c.server;
    UpdateWorker worker(u, host);
    const InstallAnswer answer = worker.requestInstall();
    EXPECT_EQ(answer.verdict, c.verdict);
    EXPECT_FALSE(answer.start);
    EXPECT_EQ(host.recorded(), c.asked);
    EXPECT_EQ(u->status(), c.status);
    EXPECT_EQ(menu.last(), entry);
  }
  // Accepted: one question, then the installation.
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  FakeHost host;
  UpdateWorker worker(u, host);
  const InstallAnswer answer = worker.requestInstall();
  EXPECT_EQ(answer.verdict, InstallVerdict::accepted);
  EXPECT_EQ(answer.status, statusOf("ready", "1.0.3"));
  ASSERT_TRUE(answer.start);
  EXPECT_EQ(host.recorded(), std::vector<std::string>{"readiness"});
  worker.start();
  answer.start();
  ASSERT_TRUE(test::waitFor([&] { return host.recorded().size() >= 4; }));
  EXPECT_TRUE(worker.stop(5s));
  EXPECT_EQ(host.recorded(), installation());
  // Once the installer runs, a request is accepted without a question and starts nothing.
  const InstallAnswer late = worker.requestInstall();
  EXPECT_EQ(late.verdict, InstallVerdict::accepted);
  EXPECT_EQ(host.recorded().size(), 4u);
}

}  // namespace
}  // namespace kb::updater
