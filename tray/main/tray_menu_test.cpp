#include "main/tray_menu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/path.h"
#include "fixtures/lib/test_util.h"
#include "main/config.h"
#include "main/update_notice.h"
#include "platform/system.h"
#include "support/main/fake_tray.h"

namespace kb {
namespace {

TEST(StatusLabel, OneTextPerState) {
  EXPECT_EQ(statusLabel(ServerState::stopped, 4280), "Kestrelbay stopped");
  EXPECT_EQ(statusLabel(ServerState::starting, 4280), "Kestrelbay starting...");
  EXPECT_EQ(statusLabel(ServerState::running, 4280), "Kestrelbay running on port 4280");
  EXPECT_EQ(statusLabel(ServerState::running, -1), "Kestrelbay running on port -1");
  EXPECT_EQ(statusLabel(ServerState::stopping, 4280), "Kestrelbay stopping...");
  EXPECT_EQ(statusLabel(ServerState::error, 4280), "Kestrelbay failed to start");
}

TEST(UpdateNotice, OnlyAVersionTextCountsAsShown) {
  test::TempDir dir;
  const std::string path = joinPath({dir.path(), kUpdateNoticeFileName}, platform::pathStyle());
  EXPECT_EQ(noticedVersion(dir.path()), std::nullopt);  // no file
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"1.0.3\n", "1.0.3"},
      {"1.0.3", "1.0.3"},
      {"2.0.0-beta.1+build.7\n", "2.0.0-beta.1+build.7"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"1.0.3\n\n", std::nullopt},
      {"1.0.3\r\n", std::nullopt},
      {" 1.0.3\n", std::nullopt},
      {"1.0.3 and more\n", std::nullopt},
      {std::string("1.0.3\0", 6), std::nullopt},
      {"\xff\xfe\x00\x31", std::nullopt},
      {"{\"version\": \"1.0.3\"}", std::nullopt},
      {std::string(129, '1'), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::writeFile(path, c.content).ok());
    EXPECT_EQ(noticedVersion(dir.path()), c.version) << "content: " << c.content;
  }
  // A directory where the file should be is no version either.
  ASSERT_TRUE(platform::removeFile(path).ok());
  ASSERT_TRUE(platform::makeDirectories(path).ok());
  EXPECT_EQ(noticedVersion(dir.path()), std::nullopt);
}

TEST(UpdateNotice, RememberingReplacesTheFileAndRefusesWhatIsNoVersion) {
  test::TempDir dir;
  const std::string data = dir.file("data");  // made on the first write
  ASSERT_TRUE(rememberNoticedVersion(data, "1.0.3").ok());
  ASSERT_TRUE(rememberNoticedVersion(data, "1.0.4").ok());
  const std::string path = joinPath({data, kUpdateNoticeFileName}, platform::pathStyle());
  EXPECT_EQ(test::readAll(path), "1.0.4\n");
  EXPECT_EQ(noticedVersion(data), "1.0.4");
  for (const char* bad : {"", "1.0.5\n", "../x", "1.0.5 beta"}) {
    Status s = rememberNoticedVersion(data, bad);
    EXPECT_EQ(s.code(), StatusCode::invalid_argument) << bad;
  }
  EXPECT_EQ(test::readAll(path), "1.0.4\n");
  EXPECT_EQ(updateNoticeTitle("1.0.4"), "Kestrelbay 1.0.4 is ready to install");
}

// A TrayMenu with a fake tray over its own data directory; each one is a run of the program.
class AnnounceTest : public ::testing::Test {
 protected:
  AnnounceTest()
      : data_(tmp_.file("data")),
        dataDir_("KESTRELBAY_TRAY_DATA_DIR", data_),
        config_("XDG_CONFIG_HOME", tmp_.file("config")) {
    EXPECT_TRUE(platform::makeDirectories(data_).ok());
    // Valid, but not in the form the program writes: any rewrite would show.
    EXPECT_TRUE(platform::writeFile(configPath(), kConfigBytes).ok());
  }

  // A new run: its menu and tray, the tray recording into a record of its own.
  std::shared_ptr<test::TrayRecord> run(bool withIcon = true) {
    makeMenu();
    return showIcon(withIcon);
  }
  void makeMenu() {
    MenuActions actions;
    actions.update = [this] { ++updates_; };
    actions.quit = [] {};
    actions.open = [] {};
    menu_ = std::make_unique<TrayMenu>(loadConfig(), actions);
  }
  std::shared_ptr<test::TrayRecord> showIcon(bool withIcon = true) {
    auto record = std::make_shared<test::TrayRecord>();
    MakeTray fake = [record]() -> Result<std::unique_ptr<platform::Tray>> {
      return std::unique_ptr<platform::Tray>(new test::FakeTray(record));
    };
    MakeTray none = []() -> Result<std::unique_ptr<platform::Tray>> {
      return Status::Error("no tray");
    };
    EXPECT_EQ(menu_->showIcon(withIcon ? fake : none, none, [] {}), withIcon);
    return record;
  }
  std::string configPath() const {
    return joinPath({data_, kConfigFileName}, platform::pathStyle());
  }

  static constexpr char kConfigBytes[] = "{\"openBrowserAtLaunch\":false,  \"port\": 4999}";
  test::TempDir tmp_;
  std::string data_;
  test::ScopedEnv dataDir_, config_;
  std::unique_ptr<TrayMenu> menu_;
  int updates_ = 0;
};

TEST_F(AnnounceTest, EachVersionIsAnnouncedOnceAlsoAcrossRuns) {
  auto first = run();
  menu_->announceUpdate("1.0.3");
  menu_->announceUpdate("1.0.3");  // the next check finds the same update
  auto shown = first->notified();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Kestrelbay 1.0.3 is ready to install");
  EXPECT_EQ(shown[0].text, "Choose \"Install Kestrelbay 1.0.3\" in the tray menu to install it.");
  EXPECT_EQ(shown[0].actionLabel, "Install");
  EXPECT_EQ(shown[0].actionKey, "install");
  EXPECT_EQ(noticedVersion(data_), std::nullopt);  // not remembered before the system took it
  shown[0].onShown();
  EXPECT_EQ(noticedVersion(data_), "1.0.3");
  shown[0].onClicked();  // does what the update entry does
  EXPECT_EQ(updates_, 1);

  auto second = run();  // a restart with the same update ready
  menu_->announceUpdate("1.0.3");
  EXPECT_TRUE(second->notified().empty());
  menu_->announceUpdate("1.0.4");  // a newer one
  ASSERT_EQ(second->notified().size(), 1u);
  EXPECT_EQ(second->notified()[0].title, "Kestrelbay 1.0.4 is ready to install");
  second->notified()[0].onShown();
  EXPECT_EQ(noticedVersion(data_), "1.0.4");

  EXPECT_EQ(test::readAll(configPath()), kConfigBytes);
}

TEST_F(AnnounceTest, AnUpdateReadyBeforeTheIconIsAnnouncedWithIt) {
  makeMenu();
  menu_->announceUpdate("1.0.3");  // the first check ended first
  auto record = showIcon();
  ASSERT_EQ(record->notified().size(), 1u);
  EXPECT_EQ(record->notified()[0].title, "Kestrelbay 1.0.3 is ready to install");
  menu_->announceUpdate("1.0.3");
  EXPECT_EQ(record->notified().size(), 1u);
}

TEST_F(AnnounceTest, WhatTheSystemNeverShowedIsAnnouncedAgainNextRun) {
  auto first = run();
  menu_->announceUpdate("1.0.3");  // no notification service: onShown never comes
  ASSERT_EQ(first->notified().size(), 1u);
  EXPECT_EQ(noticedVersion(data_), std::nullopt);

  // A garbled file counts as nothing shown, and never stops the announcement.
  ASSERT_TRUE(platform::writeFile(joinPath({data_, kUpdateNoticeFileName}, platform::pathStyle()),
                                  "\x01garbled")
                  .ok());
  auto second = run();
  menu_->announceUpdate("1.0.3");
  ASSERT_EQ(second->notified().size(), 1u);
  second->notified()[0].onShown();
  EXPECT_EQ(noticedVersion(data_), "1.0.3");

  // Without a tray nothing is announced and nothing is written.
  ASSERT_TRUE(
      platform::removeFile(joinPath({data_, kUpdateNoticeFileName}, platform::pathStyle())).ok());
  run(/*withIcon=*/false);
  menu_->announceUpdate("1.0.3");
  EXPECT_EQ(noticedVersion(data_), std::nullopt);
  EXPECT_EQ(test::readAll(configPath()), kConfigBytes);
}

}  // namespace
}  // namespace kb
