/*
 * Runs the core updater against a loopback HTTP server, a temporary data directory and a recorded
 * menu, and compares what a user or the control endpoint would see after each check. A test first
 * sets routes and `config_`, then creates an updater, calls check() and reads back the status, the
 * menu entries, the installer held and the server's request counts. The order matters, because an
 * updater keeps the configuration it was created with, so a later change of `config_` reaches only
 * updaters made after it. Request counts run through a whole test and tell a real download from an
 * installer found on disk.
 */
#include "updater/core_updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http_status.h"
#include "base/path.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/net.h"
#include "platform/system.h"
#include "support/updater/test_support.h"
#include "support/updater/updater_test_fixture.h"

namespace kb::updater {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using testing::CoreUpdaterTest;
using testing::FakeHost;
using testing::installerOf;
using testing::kInstallerBody;
using testing::MenuRecorder;
using testing::statusOf;
using Entry = MenuRecorder::Entry;
using namespace std::chrono_literals;

TEST_F(CoreUpdaterTest, NewUpdaterIsIdleAndCallsNothing) {
  auto u = make();
  EXPECT_EQ(u->status(), statusOf("idle"));
  // The whole text is compared, so key order, the null for each absent field and the closing line
  // feed are all part of the contract.
  EXPECT_EQ(statusJson(u->status()),
            "{\"state\":\"idle\",\"currentVersion\":\"1.0.2\",\"availableVersion\":null,"
            "\"message\":null}\n");
  EXPECT_EQ(installerOf(u), "");
  EXPECT_TRUE(menu_.entries().empty());
  EXPECT_EQ(server_.requests().size(), 0u);
}

// The state is set past check(), so no manifest is stored: even "ready" reports no available
// version here. An empty message must come out as an absent one, and the menu stays untouched
// because setState() leaves that to its callers.
TEST_F(CoreUpdaterTest, SetStateStoresStateAndMessageOnly) {
  auto u = make();
  CoreUpdaterTestAccess::setState(*u, UpdaterState::ready, "Update waits for: a, b");
  EXPECT_EQ(u->status(), statusOf("ready", {}, "Update waits for: a, b"));
  CoreUpdaterTestAccess::setState(*u, UpdaterState::error, "");
  EXPECT_EQ(u->status(), statusOf("error"));
  CoreUpdaterTestAccess::setState(*u, UpdaterState::current, "any text");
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
  // The exact list also proves that nothing else touches the entry. It is disabled while the check
  // works and enabled only once there is something to choose.
  EXPECT_EQ(menu_.entries(), (std::vector<Entry>{{"Checking for Updates...", false},
                                                 {"Downloading Kestrelbay 1.0.3...", false},
                                                 {"Install Kestrelbay 1.0.3", true}}));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  EXPECT_EQ(installerOf(u), installerPath("1.0.3"));
  EXPECT_EQ(test::readAll(installerOf(u)), kInstallerBody);
  // The feed has to be fetched before the installer's address is known, so the first request
  // recorded is the feed's.
  const auto feed = server_.requests().front();
  EXPECT_EQ(feed.path, "/feed.json");
  EXPECT_EQ(feed.method, "GET");
  EXPECT_FALSE(feed.header("x-kestrelbay-desktop-token").has_value());

  // A second check downloads again and replaces the file.
  offer("1.0.3", "MZ rebuilt installer");
  // The version is the same but the digest is not, so the file on disk no longer matches the
  // manifest and cannot be reused. The path depends on the version here, which is why the new
  // bytes land in the same place.
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(server_.requestCount("/i.exe"), 2u);
  EXPECT_EQ(test::readAll(installerPath("1.0.3")), "MZ rebuilt installer");
}

TEST_F(CoreUpdaterTest, EachCheckThatLeavesAnUpdateReadySaysWhichVersion) {
  std::vector<std::string> ready;
  // Declared before the callback, which captures it by reference, and filled only by make() below.
  // The callback runs inside check(), when the pointer is already set.
  std::shared_ptr<CoreUpdater> u;
  config_.updateReady = [&](const std::string& version) {
    // Told once the update can be installed: the state and the entry say so already.
    EXPECT_EQ(u->status(), statusOf("ready", version));
    EXPECT_EQ(menu_.last(), (Entry{"Install Kestrelbay " + version, true}));
    ready.push_back(version);
  };
  u = make();
  offer("1.0.3");
  ASSERT_TRUE(u->check().ok());
  ASSERT_TRUE(u->check().ok());  // held already: no download, still ready
  // A failed check must not announce anything, although the installer of 1.0.3 is still held at
  // this point.
  server_.route("/feed.json", HttpRoute::status(503));
  EXPECT_FALSE(u->check().ok());
  offer("1.0.4", "MZ installer of 1.0.4");
  ASSERT_TRUE(u->check().ok());
  offer("1.0.2");
  ASSERT_TRUE(u->check().ok());
  // Five checks, three calls: the download of 1.0.3, the same installer found again, nothing for
  // the 503, the download of 1.0.4, and nothing for 1.0.2, which is the program's own version.
  EXPECT_EQ(ready, (std::vector<std::string>{"1.0.3", "1.0.3", "1.0.4"}));
}

TEST_F(CoreUpdaterTest, SameOrOlderVersionIsCurrentAndForgetsAnEarlierDownload) {
  // None of these compares as newer than 1.0.2: a pre-release sorts before its release, and the
  // leading "v" does not make a version newer. Each round takes a new updater to "ready" first, so
  // that there is an installer to forget.
  for (const std::string version : {"1.0.2", "1.0.1", "1.0.2-beta.1", "v1.0.2"}) {
    offer("1.0.3");
    auto u = make();
    ASSERT_TRUE(u->check().ok());
    ASSERT_EQ(u->status().state, "ready");

    offer(version);
    ASSERT_TRUE(u->check().ok()) << version;
    EXPECT_EQ(u->status(), statusOf("current")) << version;
    EXPECT_EQ(installerOf(u), "") << version;
    EXPECT_EQ(menu_.last(), (Entry{"Kestrelbay is up to date", true}));
    // The earlier installer's file stays on disk.
    EXPECT_TRUE(fs::exists(fs::u8path(installerPath("1.0.3"))));
  }
}

// The installation lists the versions that could not start after an update: a check never
// downloads nor offers one of them, and behaves as for the program's own version.
TEST_F(CoreUpdaterTest, AVersionThatCouldNotStartIsNeitherDownloadedNorOffered) {
  // The path goes into `config_` once, while the file behind it changes with each case; the
  // updater reads it during the check, not at creation.
  const std::string list = dir_.file("failed-versions");
  config_.failedVersionsFile = list;
  std::vector<std::string> ready;
  config_.updateReady = [&](const std::string& version) { ready.push_back(version); };
  struct Case {
    std::optional<std::string> content;  // the list's file; nullopt: none
    std::string offered;
    bool offers;
  };
  // A listed version must equal the offered one as text, so 1.0.3+build.2 does not block 1.0.3. A
  // list that cannot be read as a whole blocks nothing: without its final line feed, with a
  // carriage return or with stray bytes, even a line reading 1.0.3 is ignored and the update is
  // offered.
  const Case cases[] = {
      {"1.0.3\n", "1.0.3", false},
      {"1.0.1\n1.0.3\n1.0.9\n", "1.0.3", false},
      {"1.0.3\n", "1.0.4", true},          // a later version is offered as usual
      {"1.0.3+build.2\n", "1.0.3", true},  // only the very version text is listed
      {"", "1.0.3", true},
      {std::nullopt, "1.0.3", true},
      {"1.0.3", "1.0.3", true},  // garbled lists name nothing
      {"1.0.3\r\n", "1.0.3", true},
      {"\x01\x02garbage\n1.0.3\n", "1.0.3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("(no file)") + " / " + c.offered);
    (void)platform::removeFile(list);
    // An empty string still writes a file, so an empty list and a missing one are separate cases
    // with the same outcome.
    if (c.content) {
      ASSERT_TRUE(platform::writeFile(list, *c.content).ok());
    }
    // An installer left by an earlier case would verify and be reused, and the download count
    // below would then not rise.
    fs::remove_all(fs::u8path(updatesDir()));
    ready.clear();
    // The server counts over all cases, so each one compares with the count at its own start.
    const std::size_t downloads = server_.requestCount("/i.exe");
    offer(c.offered);
    auto u = make();
    ASSERT_TRUE(u->check().ok());
    if (c.offers) {
      EXPECT_EQ(u->status(), statusOf("ready", c.offered));
      EXPECT_EQ(ready, std::vector<std::string>{c.offered});
      EXPECT_EQ(server_.requestCount("/i.exe"), downloads + 1);
    } else {
      EXPECT_EQ(u->status(), statusOf("current"));
      EXPECT_EQ(menu_.last(), (Entry{"Kestrelbay is up to date", true}));
      EXPECT_TRUE(ready.empty());
      EXPECT_EQ(installerOf(u), "");
      EXPECT_EQ(server_.requestCount("/i.exe"), downloads) << "the listed version was fetched";
      // The list is consulted before downloadUpdate(), so a listed version does not even get the
      // directory for downloads created.
      EXPECT_FALSE(fs::exists(fs::u8path(updatesDir())));
    }
  }
}

// An installer of the version that failed, verified and kept from before, is not offered either:
// neither by a later run nor by the next check of the run that held it.
TEST_F(CoreUpdaterTest, AHeldInstallerOfAVersionThatCouldNotStartIsNotOffered) {
  const std::string list = dir_.file("failed-versions");
  config_.failedVersionsFile = list;
  std::vector<std::string> ready;
  config_.updateReady = [&](const std::string& version) { ready.push_back(version); };
  offer("1.0.3");
  auto before = make();
  ASSERT_TRUE(before->check().ok());
  ASSERT_EQ(installerOf(before), installerPath("1.0.3"));

  // Written only after the first updater has its installer, so both paths are covered: a new
  // updater that could find the file on disk, and the old one that still holds it in memory.
  ASSERT_TRUE(platform::writeFile(list, "1.0.3\n").ok());
  auto later = make();
  ASSERT_TRUE(later->check().ok());
  EXPECT_EQ(later->status(), statusOf("current"));
  EXPECT_EQ(installerOf(later), "");
  // The same updater goes from "ready" back to "current": markCurrent() drops the manifest and the
  // installer together, so neither can be offered afterwards.
  ASSERT_TRUE(before->check().ok());
  EXPECT_EQ(before->status(), statusOf("current"));
  EXPECT_EQ(installerOf(before), "");
  EXPECT_EQ(ready, std::vector<std::string>{"1.0.3"});  // the first check's only
  EXPECT_EQ(server_.requestCount("/i.exe"), 1u);
}

TEST_F(CoreUpdaterTest, FeedFailuresEndInErrorWithTheirMessage) {
  // The listener is closed at the end of the block below, which leaves a port number that was free
  // a moment ago and should refuse the connection.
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
  // The padding alone is 1 MiB, so reading stops at the feed limit before the closing quote and
  // brace arrive. The first JSON value is never complete, and the feed is invalid rather than
  // merely cut.
  std::string oversized = R"({"version":"1.0.3","pad":")" + std::string(1 << 20, 'x') + "\"}";

  struct Case {
    std::string name;
    std::string feedUrl;  // empty: the test server's feed
    HttpRoute route;
    std::string message;
    std::string error;  // exact, or empty for a platform error
  };
  // The message tells which step failed. A status other than 200 or no response at all is a failed
  // check; a body without a complete, well-typed first value is an invalid feed. "{}" and "null"
  // do parse, into a manifest with empty fields, so they fail only at verification. The tampered
  // case puts the signature made for 1.0.3 on version 1.0.4. Cases with an empty `error` check
  // only that the check fails, as the wording comes from the platform or the parser.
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
       HttpRoute(testing::feedJson({"1.0.4", good.url, good.sha256, good.signature})),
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
    // Each case has its own recorder and updater, so front() is this check's first entry and no
    // manifest or installer carries over from the case before.
    MenuRecorder menu;
    auto u = newCoreUpdater(config_, menu.callback());
    const Status s = u->check();
    ASSERT_FALSE(s.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
    EXPECT_EQ(u->status().state, "error") << c.name;
    EXPECT_EQ(u->status().message, c.message) << c.name;
    EXPECT_EQ(menu.entries().front(), (Entry{"Checking for Updates...", false})) << c.name;
    EXPECT_EQ(menu.last(), (Entry{c.message, true})) << c.name;
    EXPECT_EQ(installerOf(u), "") << c.name;
    // Only a failed download has stored the new manifest.
    const bool downloadFailure = c.message == "Update download failed";
    // downloadUpdate() stores the manifest before it starts the transfer, so the version is known
    // even when the download fails. Earlier failures return before anything is stored.
    EXPECT_EQ(u->status().availableVersion,
              downloadFailure ? std::optional<std::string>("1.0.3") : std::nullopt)
        << c.name;
    EXPECT_FALSE(fs::exists(fs::u8path(installerPath("1.0.3")))) << c.name;
  }
}

TEST_F(CoreUpdaterTest, FirstValueOfTheFeedCountsEvenBeforeMuchTrailingData) {
  offer("1.0.3");
  const UpdateManifest m =
      testing::signedManifest("1.0.3", server_.url("/i.exe"), testing::sha256Hex(kInstallerBody));
  // The body is one complete manifest, 3 MiB of spaces and a stray brace. Reading ends at the 1
  // MiB limit, which stops the transfer early, yet the check succeeds because the manifest was
  // complete long before that.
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
  const std::string installer = installerOf(u);
  ASSERT_FALSE(installer.empty());

  server_.route("/feed.json", HttpRoute::status(503));
  EXPECT_FALSE(u->check().ok());
  // fail() changes only the state, its message and the menu, so the version of the earlier
  // manifest is still reported beside the error.
  EXPECT_EQ(u->status(), statusOf("error", "1.0.3", "Update check failed"));
  EXPECT_EQ(menu_.last(), (Entry{"Update check failed", true}));
  EXPECT_EQ(installerOf(u), installer);

  // A newer release whose download fails: its version is reported, the earlier installer held.
  server_.route("/i4.exe", HttpRoute::status(404));
  // The digest is a filler that is never compared, since the download already ends with the 404.
  serveFeed(testing::signedManifest("1.0.4", server_.url("/i4.exe"), std::string(64, 'a')));
  EXPECT_FALSE(u->check().ok());
  EXPECT_EQ(u->status(), statusOf("error", "1.0.4", "Update download failed"));
  // From here the status and the installer disagree on purpose: 1.0.4 is reported as available
  // while the verified installer of 1.0.3 stays held and can still be installed.
  EXPECT_EQ(installerOf(u), installer);
}

TEST_F(CoreUpdaterTest, CheckWhileAnotherRunsReturnsAtOnceAndChangesNothing) {
  offer("1.0.3");
  auto gate = std::make_shared<test::Gate>();
  server_.route("/i.exe", HttpRoute(kInstallerBody).gate(gate));
  auto u = make();
  std::thread first([&] { EXPECT_TRUE(u->check().ok()); });
  // The state and the manifest are set before the download begins, so once the server has seen
  // this request the status is settled, and the gate keeps it that way.
  ASSERT_TRUE(server_.waitForRequests("/i.exe", 1));

  // The first check is downloading now.
  EXPECT_EQ(u->status(), statusOf("downloading", "1.0.3"));
  const auto menuBefore = menu_.entries();
  // Success here means only that another check is under way, not that this call found anything.
  EXPECT_TRUE(u->check().ok());
  CoreUpdaterTestAccess::setState(*u, UpdaterState::downloading,
                                  "");  // what a concurrent setState may do meanwhile
  EXPECT_EQ(u->status(), statusOf("downloading", "1.0.3"));
  EXPECT_EQ(menu_.entries(), menuBefore);
  // The count shows that the second call returned before it reached the network.
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);

  // The first check cannot finish while the gate is closed, so it has to be opened before the
  // join.
  gate->open();
  first.join();
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  // Once the first is over, checks run again.
  ASSERT_TRUE(u->check().ok());
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
}

TEST_F(CoreUpdaterTest, DeadlineBoundsTheFeed) {
  config_.checkDeadline = 300ms;
  // Not even the response head arrives in time, which is why the outcome is a failed check and not
  // an invalid feed.
  server_.route("/feed.json", HttpRoute("{}").headDelay(std::chrono::hours(1)));
  auto u = make();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(u->check().ok());
  // The bound is far above the 300 ms deadline to allow for slow machines, and far below the hour
  // the server would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(u->status(), statusOf("error", {}, "Update check failed"));
}

TEST_F(CoreUpdaterTest, DownloadIsBoundedByProgressNotByTheFeedDeadline) {
  // The installer arrives slowly, well past the feed's deadline, and still succeeds as long as
  // bytes keep coming; a stall beyond the idle limit fails it.
  config_.checkDeadline = 1s;
  // The 1.5 second stall below is longer than the feed's whole deadline of 1 second but shorter
  // than this idle limit, so the check passes only if the download is not held to the feed's
  // deadline.
  config_.download.idleTimeout = 10s;
  const std::string body(64 * 1024, 'i');
  server_.route("/i.exe", HttpRoute(body).stall(1024, 1500ms));
  serveFeed(testing::signedManifest("1.0.3", server_.url("/i.exe"), testing::sha256Hex(body)));
  auto u = make();
  const Status slow = u->check();
  EXPECT_TRUE(slow.ok()) << slow.message();
  EXPECT_EQ(u->status().state, "ready");

  // The updater above has its own copy of the old limit, so the shorter one takes effect only in
  // the updater created next.
  config_.download.idleTimeout = 200ms;
  server_.route("/i.exe", HttpRoute(body).stall(1024, std::chrono::hours(1)));
  fs::remove(fs::u8path(installerPath("1.0.3")));  // else the next check keeps it
  auto stalled = make();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(stalled->check().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(stalled->status(), statusOf("error", "1.0.3", "Update download failed"));
  // A download that fails must leave no partial file behind.
  EXPECT_FALSE(fs::exists(fs::u8path(installerPath("1.0.3") + ".part")));
}

TEST_F(CoreUpdaterTest, ActivationWithoutAnInstallerRunsOneCheck) {
  offer("1.0.2");
  auto u = make();
  FakeHost host;
  // Nothing is held yet, so install() turns into a check and returns. The host is never asked to
  // stop the server or start anything, whatever the check finds.
  u->install(host);
  EXPECT_EQ(server_.requestCount("/feed.json"), 1u);
  EXPECT_EQ(u->status(), statusOf("current"));
  EXPECT_TRUE(host.recorded().empty());
}

TEST_F(CoreUpdaterTest, ACheckThatFindsTheSameInstallerKeepsItWithoutDownloadingAgain) {
  offer("1.0.3");
  auto u = make();
  ASSERT_TRUE(u->check().ok());
  const std::string installer = installerOf(u);
  // Kept so that a rewrite with identical bytes would show too; comparing the content alone would
  // miss it.
  const auto written = fs::last_write_time(fs::u8path(installer));
  ASSERT_TRUE(u->check().ok());  // the daily tick, say
  EXPECT_EQ(server_.requestCount("/feed.json"), 2u);
  EXPECT_EQ(server_.requestCount("/i.exe"), 1u);
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3"));
  EXPECT_EQ(installerOf(u), installer);
  EXPECT_EQ(fs::last_write_time(fs::u8path(installer)), written);
  EXPECT_EQ(menu_.last(), (Entry{"Install Kestrelbay 1.0.3", true}));

  // A later run finds it on disk just the same; a copy that no longer verifies is replaced.
  auto later = make();
  ASSERT_TRUE(later->check().ok());
  EXPECT_EQ(server_.requestCount("/i.exe"), 1u);
  EXPECT_EQ(installerOf(later), installer);
  // The path still fits the version, but the digest no longer matches, so finding a file by its
  // name is not enough to skip the download.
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
  // The version does not match the installer held, so the call is refused and the message stored
  // before stays.
  EXPECT_FALSE(u->markWaiting("1.0.2", "Update waits for: b"));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.3", "Update waits for: a"));

  // A check under way, or one that found something else since: what it set stands.
  auto gate = std::make_shared<test::Gate>();
  offer("1.0.4");
  // Replaces the feed route with one that waits at the gate, which holds the check in "checking"
  // while the earlier installer of 1.0.3 is still held.
  server_.route("/feed.json",
                HttpRoute(testing::feedJson(testing::signedManifest(
                              "1.0.4", server_.url("/i.exe"), testing::sha256Hex(kInstallerBody))))
                    .gate(gate));
  std::thread checking([&] { (void)u->check(); });
  // The first check made one feed request, so the second one shows that the new check is under
  // way.
  ASSERT_TRUE(server_.waitForRequests("/feed.json", 2));
  // The version still matches the installer held; the call is refused because a check is running.
  EXPECT_FALSE(u->markWaiting("1.0.3", "Update waits for: c"));
  gate->open();
  checking.join();
  // No message is expected: markReady() stores an empty one, so "Update waits for: a" does not
  // carry over to the new version.
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.4"));
  EXPECT_FALSE(u->markWaiting("1.0.3", "Update waits for: d"));
  EXPECT_EQ(u->status(), statusOf("ready", "1.0.4"));
  offer("1.0.2");
  ASSERT_TRUE(u->check().ok());
  // The version was the last one ready, but the check has since ended in "current" and let the
  // installer go, so a late answer cannot bring "ready" back.
  EXPECT_FALSE(u->markWaiting("1.0.4", "Update waits for: e"));
  EXPECT_EQ(u->status(), statusOf("current"));
}

}  // namespace
}  // namespace kb::updater
