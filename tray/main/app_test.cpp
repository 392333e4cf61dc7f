#include "main/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "build_settings.h"
#include "fixtures/lib/fake_runtime.h"
#include "fixtures/lib/test_util.h"
#include "main/browser.h"
#include "main/build_info.h"
#include "main/config.h"
#include "main/installation_markers.h"
#include "platform/desktop.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "server/supervisor.h"
#include "support/main/fake_tray.h"

namespace kb {
namespace {

// Tests are built only without KB_RELEASE: tools/run and the tests start from a checkout.
TEST(ResolveRuntimeDir, ADevelopmentBuildSearchesTheWorkingDirectoryFirst) {
  EXPECT_EQ(app::defaultRuntimeSearch(), RuntimeSearch::development);
}

// What the program hands the supervisor, read at each launch: its data directory and the release
// server's plugin catalogue (the environment's address, else the build's).
TEST(DefaultSupervisorHooks, HandTheProgramsDataDirectoryAndPluginCatalogue) {
  const SupervisorHooks hooks = app::defaultSupervisorHooks();
  {
    test::ScopedEnv dir("KESTRELBAY_TRAY_DATA_DIR", "/somewhere/data");
    test::ScopedEnv catalog("KESTRELBAY_PLUGIN_CATALOG_URL", "https://catalog.test/c.json");
    EXPECT_EQ(hooks.dataDir(), "/somewhere/data");
    EXPECT_EQ(hooks.pluginCatalogUrl(), "https://catalog.test/c.json");
  }
  test::ScopedEnv catalog("KESTRELBAY_PLUGIN_CATALOG_URL", std::nullopt);
  EXPECT_EQ(hooks.pluginCatalogUrl(), build::kPluginCatalogUrl);
}

TEST(ReadyMarker, WritesMillisecondsOnlyWhenAsked) {
  test::TempDir tmp;
  const std::string path = tmp.file("ready");
  {
    test::ScopedEnv env("KESTRELBAY_TRAY_READY_FILE", path);
    ASSERT_TRUE(platform::writeFile(path, "an older, longer marker\n").ok());
    app::writeReadyMarker();
  }
  const std::string marker = test::readAll(path);
  EXPECT_EQ(marker.size(), 13u) << marker;
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;

  test::ScopedEnv missingDir("KESTRELBAY_TRAY_READY_FILE", tmp.file("no/such/dir/ready"));
  app::writeReadyMarker();  // errors are ignored
  EXPECT_FALSE(platform::pathExists(tmp.file("no")));
}

TEST(ValidLocalUrl, OnlyTheLocalLibraryPasses) {
  for (const char* ok :
       {"http://127.0.0.1:4280", "http://127.0.0.1", "http://127.0.0.1:", "HTTP://127.0.0.1:4280",
        "http://127.0.0.1:4280/any/path?x=1", "http://127.0.0.1:4280#frag"}) {
    EXPECT_TRUE(validLocalUrl(ok)) << ok;
  }
  for (const char* bad : {"http://localhost:4280", "https://127.0.0.1:4280", "http://[::1]:4280",
                          "http://127.0.0.2:4280", "http://0177.0.0.1:4280", "127.0.0.1:4280", "",
                          "http://127.0.0.1:42a0", "http://127.0.0.1 :4280", "file:///C:/x",
                          "http://evil@127.0.0.1.example:80", "javascript:alert(1)"}) {
    EXPECT_FALSE(validLocalUrl(bad)) << bad;
  }
  EXPECT_EQ(openBrowser("https://example.org/").message(), "refusing non-local URL");
  EXPECT_EQ(localLibraryUrl(4280), "http://127.0.0.1:4280");
}

class NoGuard final : public platform::InstanceGuard {};

// Runs tray mode on a thread of its own with a fake tray, its own data directory and a fake
// library server, and no browser.
class TrayModeTest : public ::testing::Test {
 protected:
  TrayModeTest()
      : rt_(KB_FAKE_SERVER, {}),
        data_(tmp_.file("data")),
        dataDir_("KESTRELBAY_TRAY_DATA_DIR", data_),
        feed_("KESTRELBAY_UPDATE_FEED_URL", "http://127.0.0.1:9/manifest.json"),
        config_("XDG_CONFIG_HOME", tmp_.file("config")) {
    EXPECT_TRUE(platform::makeDirectories(data_).ok());
    EXPECT_TRUE(platform::writeFile(configPath(), R"({"openBrowserAtLaunch": false})").ok());
    auto free = platform::listenLoopback(0);  // a port nobody uses now
    EXPECT_TRUE(free.ok()) << free.message();
    if (free.ok()) port_ = (*free)->port();
    hooks_.acquireSingleInstance = []() -> Result<std::unique_ptr<platform::InstanceGuard>> {
      return std::unique_ptr<platform::InstanceGuard>(new NoGuard());
    };
    hooks_.createTray = [this]() -> Result<std::unique_ptr<platform::Tray>> {
      return std::unique_ptr<platform::Tray>(new test::FakeTray(record_));
    };
    hooks_.createFallbackTray = hooks_.createTray;
    hooks_.openBrowser = [this](const std::string& url) {
      std::lock_guard lock(openedMu_);
      opened_.push_back(url);
      return Status::Ok();
    };
    hooks_.supervisor = app::defaultSupervisorHooks();
    hooks_.supervisor.resolveRuntimeDir = [dir = rt_.dir()]() -> Result<std::string> {
      return dir;
    };
  }

  void start() {
    portEnv_.emplace("KESTRELBAY_PORT", std::to_string(port_));
    thread_ = std::thread([this] { status_ = app::runTray(hooks_); });
  }
  // Waits until the tray loop runs with this tooltip.
  bool waitForTooltip(const std::string& text) {
    return test::waitFor(
        [&] {
          std::lock_guard lock(record_->mu);
          return record_->runningTray != nullptr && !record_->tooltips.empty() &&
                 record_->tooltips.back() == text;
        },
        std::chrono::seconds(20));
  }
  // Ends the tray as a close request would and waits for the program's end.
  int finish() {
    platform::Tray* tray = nullptr;
    test::waitFor([&] {
      std::lock_guard lock(record_->mu);
      tray = record_->runningTray;
      return tray != nullptr;
    });
    // Still running: the tray lives until its loop returns, which needs destroy().
    if (tray != nullptr) tray->destroy();
    thread_.join();
    return status_;
  }
  // Clicks a menu entry on this thread while the tray loop waits.
  void click(std::size_t index) {
    std::shared_ptr<platform::Menu> menu;
    {
      std::lock_guard lock(record_->mu);
      menu = record_->menu;
    }
    ASSERT_TRUE(menu != nullptr);
    menu->items().at(index)->click();
  }
  std::string configPath() const {
    return joinPath({data_, "desktop-config.json"}, platform::pathStyle());
  }

  test::TempDir tmp_;
  test::FakeRuntime rt_;
  std::string data_;
  test::ScopedEnv dataDir_, feed_, config_;
  std::optional<test::ScopedEnv> portEnv_;
  int port_ = 0;
  app::TrayHooks hooks_;
  std::shared_ptr<test::TrayRecord> record_ = std::make_shared<test::TrayRecord>();
  std::mutex openedMu_;
  std::vector<std::string> opened_;  // what the browser was asked to open, in order
  std::vector<std::string> opened() {
    std::lock_guard lock(openedMu_);
    return opened_;
  }
  std::thread thread_;
  int status_ = -1;
};

TEST_F(TrayModeTest, WithoutASystemTrayTheServerIsStillSupervisedUntilAskedToClose) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", std::nullopt);
  hooks_.createTray = []() -> Result<std::unique_ptr<platform::Tray>> {
    return Status::Error("no notification area");
  };
  start();
  const bool ran = waitForTooltip("Kestrelbay running on port " + std::to_string(port_));
  EXPECT_EQ(finish(), 0);
  ASSERT_TRUE(ran) << record_->lastTooltip();
  EXPECT_EQ(record_->lastTooltip(), "Kestrelbay stopped");  // the exit sequence ended the server
}

TEST_F(TrayModeTest, LaunchAtLoginEntrySwitchesTheSystemSettingAndSavesTheChoice) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", "1");
  ASSERT_TRUE(platform::setLaunchAtLogin(false).ok() || !platform::launchAtLoginEnabled());
  start();
  ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
  constexpr std::size_t kLaunchAtLoginEntry = 3;
  click(kLaunchAtLoginEntry);
  EXPECT_TRUE(platform::launchAtLoginEnabled());
  EXPECT_EQ(loadConfig().launchAtLogin, true);
  EXPECT_EQ(loadConfig().openBrowserAtLaunch, false);  // the other fields are kept
  click(kLaunchAtLoginEntry);
  EXPECT_FALSE(platform::launchAtLoginEnabled());
  EXPECT_EQ(loadConfig().launchAtLogin, false);
  EXPECT_EQ(finish(), 0);
}

TEST_F(TrayModeTest, OpeningTheIconOpensTheRunningLibraryAndNothingBefore) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", std::nullopt);
  const std::string running = "Kestrelbay running on port " + std::to_string(port_);
  struct Case {
    std::map<std::string, std::string> server;  // the fake server's settings
    std::string label;                          // the tooltip when the icon is opened
    int opens;  // each opening while the server runs opens the library once
  };
  const Case cases[] = {{{}, running, 2},
                        {{{"ready_delay_ms", "60000"}}, "Kestrelbay starting...", 0},
                        {{{"ready", "0"}, {"exit", "3"}}, "Kestrelbay failed to start", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    rt_.configure(c.server);
    record_ = std::make_shared<test::TrayRecord>();
    opened_.clear();
    start();
    ASSERT_TRUE(waitForTooltip(c.label)) << record_->lastTooltip();
    record_->openIcon();
    record_->openIcon();
    const std::vector<std::string> opened = this->opened();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(opened,
              std::vector<std::string>(c.opens, "http://127.0.0.1:" + std::to_string(port_)));
  }
}

// A data directory that others can change is refused before anything starts: in tray mode with
// the fatal-error dialog and status 1, before the lock is taken or the tray shown; the smoke test
// with a line on standard error and status 1. A lock folder refused for the same reason ends
// tray mode the same way; another running tray still ends it quietly with status 0.
TEST_F(TrayModeTest, AStartWithAFolderOthersCanChangeIsRefused) {
  if (platform::pathStyle() != PathStyle::posix) {
    GTEST_SKIP() << "Windows folders are protected by their access lists";
  }
  std::vector<std::pair<std::string, std::string>> dialogs;
  hooks_.supervisor.showFatalError = [&](const std::string& title, const std::string& message) {
    dialogs.emplace_back(title, message);
  };
  int guards = 0;
  hooks_.acquireSingleInstance = [&]() -> Result<std::unique_ptr<platform::InstanceGuard>> {
    ++guards;
    return Status::Error(StatusCode::failed_precondition, "lock folder L can't be used: L is open");
  };
  std::filesystem::permissions(data_, std::filesystem::perms(0777));
  const std::string refused = "the data directory " + data_ +
                              " can be changed by other users: " + data_ +
                              " can be written by its group or by others (mode 0777)";
  EXPECT_EQ(app::runTray(hooks_), 1);
  EXPECT_EQ(guards, 0);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Kestrelbay could not start");
  EXPECT_EQ(dialogs[0].second, refused);

  ::testing::internal::CaptureStderr();
  const int smoke = app::runSmokeTest(hooks_.supervisor);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "server did not start: " + refused + "\n");
  EXPECT_EQ(smoke, 1);
  EXPECT_EQ(record_->lastTooltip(), "") << "a tray was shown";
  EXPECT_FALSE(platform::pathExists(joinPath({data_, "tray.log"}, PathStyle::posix)));

  std::filesystem::permissions(data_, std::filesystem::perms(0700));
  dialogs.clear();
  EXPECT_EQ(app::runTray(hooks_), 1);
  EXPECT_EQ(guards, 1);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].second, "lock folder L can't be used: L is open");

  hooks_.acquireSingleInstance = []() -> Result<std::unique_ptr<platform::InstanceGuard>> {
    return platform::instanceRunningError();
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app::runTray(hooks_), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kestrelbay tray is already running\n");
  EXPECT_EQ(dialogs.size(), 1u);
}

class NoListener final : public platform::InstanceListener {};

// A later start's requests, answered by the tray as it is at the time.
TEST_F(TrayModeTest, ALaterStartOpensTheRunningLibraryOrEndsATrayWhoseServerEnded) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", std::nullopt);
  std::mutex mu;
  platform::InstanceRequestHandler handler;
  hooks_.listenForRequests = [&](platform::InstanceRequestHandler h)
      -> Result<std::unique_ptr<platform::InstanceListener>> {
    std::lock_guard lock(mu);
    handler = std::move(h);
    return std::unique_ptr<platform::InstanceListener>(new NoListener());
  };
  auto ask = [&](const std::string& request) {
    std::lock_guard lock(mu);
    return handler(request);
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  const std::string running = "Kestrelbay running on port " + std::to_string(port_);
  struct Case {
    std::map<std::string, std::string> server;  // the fake server's settings
    const char* noAutostart;                    // KESTRELBAY_TRAY_NO_AUTOSTART
    std::string label;                          // the tooltip when the request comes
    std::string request;
    std::string answer;
    int opens;         // what the two requests opened
    bool trayEnds;     // the tray ends on the request
    std::string line;  // in tray.log
  };
  const Case cases[] = {
      {{}, nullptr, running, "open", "opened", 2, false, ""},
      {{{"ready_delay_ms", "60000"}},
       nullptr,
       "Kestrelbay starting...",
       "open",
       "busy",
       0,
       false,
       "started again while the server is starting: nothing opens"},
      {{}, "1", "Kestrelbay stopped", "open", "busy", 0, false, "before the server was started"},
      {{{"exit", "3"}, {"exit_delay_ms", "100"}},
       nullptr,
       "Kestrelbay failed to start",
       "open",
       "quitting",
       0,
       true,
       "after the server had ended: this tray ends"},
      {{{"exit", "0"}, {"exit_delay_ms", "100"}},
       nullptr,
       "Kestrelbay stopped",
       "open",
       "quitting",
       0,
       true,
       "after the server had ended: this tray ends"},
      {{}, nullptr, running, "quit", "quitting", 0, true, ""},
      {{}, nullptr, running, "restart", "", 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " / " + c.request);
    rt_.configure(c.server);
    test::ScopedEnv noAutostart(
        "KESTRELBAY_TRAY_NO_AUTOSTART",
        c.noAutostart ? std::optional<std::string>(c.noAutostart) : std::nullopt);
    record_ = std::make_shared<test::TrayRecord>();
    opened_.clear();
    (void)platform::removeFile(joinPath({data_, "tray.log"}, platform::pathStyle()));
    start();
    if (!c.noAutostart) {
      // "Kestrelbay stopped" is the first label too: the server's end comes after its start.
      ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard lock(record_->mu);
        return std::find(record_->tooltips.begin(), record_->tooltips.end(),
                         "Kestrelbay starting...") != record_->tooltips.end();
      }));
    }
    ASSERT_TRUE(waitForTooltip(c.label)) << record_->lastTooltip();
    EXPECT_EQ(ask(c.request), c.answer);
    if (c.trayEnds) {
      thread_.join();  // the request alone ends the tray
      EXPECT_EQ(status_, 0);
      EXPECT_EQ(record_->lastTooltip(), c.label == running ? "Kestrelbay stopped" : c.label);
    } else {
      EXPECT_EQ(ask(c.request), c.answer);
      const std::vector<std::string> opened = this->opened();
      EXPECT_EQ(finish(), 0);
      EXPECT_EQ(opened, std::vector<std::string>(c.opens, url));
    }
    const Result<std::string> read =
        platform::readFile(joinPath({data_, "tray.log"}, platform::pathStyle()));
    const std::string log = read ? *read : "";
    if (c.line.empty()) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("started again")));
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr(c.line));
    }
  }
}

// A start that finds a tray running: its answer decides whether this start ends or takes its
// place once the guard is free.
TEST_F(TrayModeTest, ASecondStartRunsOnlyWhenTheRunningTrayEnds) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", "1");
  struct Case {
    Result<std::string> answer;
    int refusals;  // how often the guard is refused before it is taken
    bool runs;     // this start runs its tray
  };
  const Case cases[] = {{std::string("opened"), 1, false},
                        {std::string("busy"), 1, false},
                        {Status::Error(StatusCode::unavailable, "nothing listens"), 1, false},
                        {std::string("quitting"), 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : c.answer.message());
    std::atomic<int> attempts{0};
    std::vector<std::string> requests;
    hooks_.acquireSingleInstance = [&]() -> Result<std::unique_ptr<platform::InstanceGuard>> {
      if (attempts++ < c.refusals) return platform::instanceRunningError();
      return std::unique_ptr<platform::InstanceGuard>(new NoGuard());
    };
    hooks_.sendRequest = [&](const std::string& request, std::chrono::milliseconds) {
      requests.push_back(request);
      return c.answer;
    };
    record_ = std::make_shared<test::TrayRecord>();
    start();
    if (c.runs) {
      ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
      EXPECT_EQ(finish(), 0);
    } else {
      thread_.join();
      EXPECT_EQ(status_, 0);
      std::lock_guard lock(record_->mu);
      EXPECT_TRUE(record_->tooltips.empty()) << "a tray was shown";
    }
    EXPECT_EQ(requests, std::vector<std::string>{"open"});
    EXPECT_EQ(attempts.load(), c.refusals + (c.runs ? 1 : 0));
  }
}

// Tray mode started from an installation folder `kestrelbay` in the test's temporary folder,
// beside which an update's installer keeps its files.
class InstalledTrayTest : public TrayModeTest {
 protected:
  InstalledTrayTest() : install_(tmp_.file("kestrelbay")) {
    EXPECT_TRUE(platform::makeDirectories(install_).ok());
    hooks_.installationDir = [dir = install_] { return dir; };
  }
  std::string marker(const char* suffix) const {
    return tmp_.file(std::string(".kestrelbay.") + suffix);
  }
  std::string log() const {
    const Result<std::string> read =
        platform::readFile(joinPath({data_, "tray.log"}, platform::pathStyle()));
    return read ? *read : "";
  }
  std::string running() const { return "Kestrelbay running on port " + std::to_string(port_); }

  std::string install_;
};

// The program says that it started once its server first runs, for the installer that waits for
// it during the probation of this version; nothing for another version's probation, and nothing
// before the server runs.
TEST_F(InstalledTrayTest, TheFirstRunningProvesTheStartOfTheVersionOnProbation) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", std::nullopt);
  struct Case {
    std::string probation;
    const char* noAutostart;
    std::string label;
    bool proves;
  };
  const Case cases[] = {
      {appVersion() + "\n1.0.1\n", nullptr, running(), true},
      {"9.9.9\n" + appVersion() + "\n", nullptr, running(), false},
      {appVersion() + "\n1.0.1\n", "1", "Kestrelbay stopped", false},
      {appVersion() + "\n1.0.1\n", nullptr, "Kestrelbay starting...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probation + " / " + c.label);
    rt_.configure(c.label == "Kestrelbay starting..."
                      ? std::map<std::string, std::string>{{"ready_delay_ms", "60000"}}
                      : std::map<std::string, std::string>{});
    test::ScopedEnv noAutostart(
        "KESTRELBAY_TRAY_NO_AUTOSTART",
        c.noAutostart ? std::optional<std::string>(c.noAutostart) : std::nullopt);
    (void)platform::removeFile(marker(kProvedSuffix));
    ASSERT_TRUE(platform::writeFile(marker(kProbationSuffix), c.probation).ok());
    record_ = std::make_shared<test::TrayRecord>();
    start();
    ASSERT_TRUE(waitForTooltip(c.label)) << record_->lastTooltip();
    // The proof is written before the state is shown.
    const bool proved = platform::pathExists(marker(kProvedSuffix));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(proved, c.proves);
    if (c.proves) {
      EXPECT_EQ(test::readAll(marker(kProvedSuffix)), appVersion() + "\n");
    }
    EXPECT_EQ(test::readAll(marker(kProbationSuffix)), c.probation);
  }
  EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("not recorded")));
}

// The installer put this version back: one failure line and one notification say so, once.
TEST_F(InstalledTrayTest, ARestoreIsToldOnceInTheLogAndInANotification) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", "1");
  const std::string report = "Kestrelbay 1.0.9 could not start; " + appVersion() + " was restored";
  ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), "1.0.9\n" + appVersion() + "\n").ok());
  start();
  ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
  EXPECT_FALSE(platform::pathExists(marker(kRestoredSuffix)));
  EXPECT_EQ(finish(), 0);
  const std::vector<platform::TrayNotification> shown = record_->notified();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, report);
  EXPECT_EQ(shown[0].text,
            "Kestrelbay " + appVersion() + " runs as before; 1.0.9 will not be offered again.");
  EXPECT_EQ(shown[0].actionLabel, "");
  EXPECT_FALSE(shown[0].onClicked);
  // One failure line as every other: "<local time>: <report>".
  std::vector<std::string> lines;
  std::istringstream all(log());
  for (std::string line; std::getline(all, line);) {
    if (line.find("could not start") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << log();
  const std::size_t colon = lines[0].find(": ");
  ASSERT_NE(colon, std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(colon + 2), report);
  EXPECT_EQ(lines[0].substr(0, colon).find_first_not_of("0123456789-:T+Z"), std::string::npos)
      << lines[0];

  // The next start says nothing of it.
  const std::string before = log();
  record_ = std::make_shared<test::TrayRecord>();
  start();
  ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(record_->notified().empty());
  EXPECT_EQ(log(), before);
}

TEST_F(InstalledTrayTest, ARestoreOfAnotherVersionOrAGarbledNoteIsLeftAlone) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", "1");
  const std::vector<std::string> contents = {"1.0.9\n9.9.9\n", "1.0.9\n" + appVersion(),
                                             appVersion() + "\n"};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), content).ok());
    record_ = std::make_shared<test::TrayRecord>();
    start();
    ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(record_->notified().empty());
    EXPECT_EQ(test::readAll(marker(kRestoredSuffix)), content);
  }
  EXPECT_THAT(log(), ::testing::Not(::testing::HasSubstr("could not start")));
}

// Without a system tray there is nowhere to show a notification: the log line alone says it.
TEST_F(InstalledTrayTest, WithoutASystemTrayARestoreIsOnlyLogged) {
  test::ScopedEnv autostart("KESTRELBAY_TRAY_NO_AUTOSTART", "1");
  hooks_.createTray = []() -> Result<std::unique_ptr<platform::Tray>> {
    return Status::Error("no notification area");
  };
  ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), "1.0.9\n" + appVersion() + "\n").ok());
  start();
  ASSERT_TRUE(waitForTooltip("Kestrelbay stopped"));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(record_->notified().empty());
  EXPECT_FALSE(platform::pathExists(marker(kRestoredSuffix)));
  EXPECT_THAT(log(), ::testing::HasSubstr(": Kestrelbay 1.0.9 could not start; " + appVersion() +
                                          " was restored\n"));
}

}  // namespace
}  // namespace kb
