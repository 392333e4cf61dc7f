/*
 * Tests the configuration from text to disk: decoding and encoding on strings, then loading and
 * saving in a temporary data directory, then the protection of that directory and its files.
 * Scoped environment variables point the code at the temporary directory and keep the machine's
 * own settings out. The last two tests also cover the log and the update notice, which share the
 * directory, and are skipped where paths are not POSIX.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/lib/test_util.h"
#include "main/app.h"
#include "main/update_notice.h"
#include "platform/system.h"
#include "server/data_dir.h"
#include "server/tray_log.h"

namespace kb {
namespace {

namespace fs = std::filesystem;

// Rows that want d start from the defaults and must end there, which shows that a refused value or
// file changes nothing. The integer rows sit on both sides of the signed 64-bit limits:
// 9223372036854775807 is taken, one more is refused and not clamped.
TEST(DecodeConfig, TakesWhatTheFileValidlySays) {
  struct Case {
    const char* content;
    DesktopConfig want;
  };
  const DesktopConfig d;  // 4280, false, true
  const Case cases[] = {
      {R"({"port": 5000})", {5000, false, true}},
      {R"({"Port": 5001, "LAUNCHATLOGIN": true, "openbrowseratlaunch": false})",
       {5001, true, false}},
      {R"({"PORT": 1, "port": 2, "Port": 3})", {3, false, true}},  // the last occurrence wins
      // keys fold as in every reader of outside JSON (foldJsonKey): LONG S to "s"
      {"{\"openBrow\xC5\xBF"
       "erAtLaunch\": false}",
       {4280, false, false}},
      {R"({"port": "5000", "launchAtLogin": true, "openBrowserAtLaunch": false})",
       {4280, true, false}},  // a string port is refused, the flags are still taken
      {R"({"port": 5000.0})", d},
      {R"({"port": 5e3})", d},
      {R"({"port": 9223372036854775807})", {9223372036854775807, false, true}},
      {R"({"port": 9223372036854775808})", d},
      {R"({"port": -9223372036854775808})", {INT64_MIN, false, true}},
      {R"({"port": -9223372036854775809})", d},
      {R"({"port": -1})", {-1, false, true}},
      {R"({"port": null, "launchAtLogin": null, "openBrowserAtLaunch": 0})", d},
      {R"({"port": [1], "launchAtLogin": {"x": true}, "extra": 7})", d},
      {R"({"nested": {"port": 1}})", d},
      {R"({"port": 5000} {"port": 6000})", d},  // a second value spoils the file
      {R"({"port": 5000} x)", d},
      {R"({"port": 5000)", d},
      {"", d},
      {"   ", d},
      {"[1, 2]", d},
      {"5000", d},
      {"null", d},
      {"true", d},
      {"\n\t{ \"port\" : 7 }\r\n", {7, false, true}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a port taken by one row cannot pass for the next row's result.
    DesktopConfig got;
    decodeConfig(c.content, got);
    EXPECT_EQ(got, c.want) << c.content;
  }
}

TEST(EncodeConfig, WritesTheExactDefaultFile) {
  const std::string text = encodeConfig(DesktopConfig{});
  EXPECT_EQ(
      text,
      "{\n  \"port\": 4280,\n  \"launchAtLogin\": false,\n  \"openBrowserAtLaunch\": true\n}");
  // 75 is 2 + 16 + 26 + 30 + 1 bytes over the five lines; carriage returns or a final line end
  // would change it.
  EXPECT_EQ(text.size(), 75u);
  EXPECT_EQ(encodeConfig({-5, true, false}),
            "{\n  \"port\": -5,\n  \"launchAtLogin\": true,\n  \"openBrowserAtLaunch\": false\n}");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // The members initialise in this order: the path needs tmp, and dataEnv needs the path. The
  // directory lies several levels down, so a save must make its parents too.
  std::string dataDir = tmp.file("a/b/Kestrelbay");
  test::ScopedEnv dataEnv{"KESTRELBAY_TRAY_DATA_DIR", dataDir};
  // Unset, or a KESTRELBAY_PORT in the developer's environment would override the port that the
  // file gives.
  test::ScopedEnv portEnv{"KESTRELBAY_PORT", std::nullopt};
};

TEST_F(ConfigFileTest, DataDirOverrideIsUsedVerbatim) {
  EXPECT_EQ(appDataDir(), dataDir);
  test::ScopedEnv raw("KESTRELBAY_TRAY_DATA_DIR", tmp.path() + "/./x/");
  EXPECT_EQ(appDataDir(), tmp.path() + "/./x/");
}

TEST_F(ConfigFileTest, MissingFileGivesDefaults) { EXPECT_EQ(loadConfig(), DesktopConfig{}); }

TEST_F(ConfigFileTest, SaveCreatesTheDirectoryAndLoadReadsItBack) {
  ASSERT_TRUE(saveConfig({5001, true, false}).ok());
  const std::string path = tmp.file("a/b/Kestrelbay/desktop-config.json");
  EXPECT_EQ(test::readAll(path), encodeConfig({5001, true, false}));
  EXPECT_EQ(loadConfig(), (DesktopConfig{5001, true, false}));

  // Saving again replaces the file and leaves nothing else in the directory.
  ASSERT_TRUE(saveConfig(DesktopConfig{}).ok());
  // Both configurations encode to 75 bytes, true and false having changed places, so this catches
  // leftover text and the load below tells which one is stored.
  EXPECT_EQ(test::readAll(path).size(), 75u);
  EXPECT_EQ(loadConfig(), DesktopConfig{});
}

TEST_F(ConfigFileTest, SaveReportsADataDirectoryThatCannotBeMade) {
  // A plain file stands where the directory should be; its content is checked at the end to show
  // that the save did not replace it.
  ASSERT_TRUE(platform::writeFile(tmp.file("blocker"), "x").ok());
  test::ScopedEnv blocked("KESTRELBAY_TRAY_DATA_DIR", tmp.file("blocker"));
  EXPECT_FALSE(saveConfig(DesktopConfig{}).ok());
  EXPECT_EQ(test::readAll(tmp.file("blocker")), "x");
}

TEST_F(ConfigFileTest, PortFromTheEnvironmentOverridesTheFile) {
  // The saved values all differ from the defaults, so 5000 in a row means the file's port was
  // kept, not that loading fell back to 4280.
  ASSERT_TRUE(saveConfig({5000, true, false}).ok());
  struct Case {
    std::optional<std::string> env;
    std::int64_t want;
  };
  const Case cases[] = {
      {"+5001", 5001},
      {"-1", -1},
      {"0", 0},
      {"70000", 70000},
      {"5001 ", 5000},
      {"0x10", 5000},
      {"", 5000},
      {std::nullopt, 5000},
      {" 5001", 5000},
      {"5_001", 5000},
      {"99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("KESTRELBAY_PORT", c.env);
    const DesktopConfig got = loadConfig();
    EXPECT_EQ(got.port, c.want) << c.env.value_or("<unset>");
    EXPECT_TRUE(got.launchAtLogin);
    EXPECT_FALSE(got.openBrowserAtLaunch);
  }
}

// POSIX modes: Windows keeps its access lists and its own way of opening files.
bool posixFiles() { return platform::pathStyle() == PathStyle::posix; }

// A data directory its group or others may write to (a shared folder, one planted in the
// temporary directory) is refused, and nothing is written into it.
TEST(DataDir, OnlyAnOwnerOnlyDirectoryIsUsed) {
  if (!posixFiles()) GTEST_SKIP() << "Windows folders are protected by their access lists";
  test::TempDir tmp;
  const std::string dir = tmp.file("Kestrelbay");
  test::ScopedEnv env("KESTRELBAY_TRAY_DATA_DIR", dir);
  EXPECT_TRUE(checkDataDir(dir).ok()) << "a directory that is not there yet passes";
  ASSERT_TRUE(prepareDataDir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // The owner keeps full rights in each mode, so a refusal comes from the program's check and not
  // from the system. What decides is the write bits of group and others: 0755 has neither, 0775
  // has the group's, 0702 the others'.
  struct Case {
    fs::perms mode;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {fs::perms::owner_all, true, ""},  {fs::perms(0755), true, ""},
      {fs::perms(0775), false, "0775"},  {fs::perms(0777), false, "0777"},
      {fs::perms(01777), false, "1777"},  // sticky: others can still plant files in it
      {fs::perms(0702), false, "0702"},
  };
  for (const auto& c : cases) {
    fs::permissions(dir, c.mode);
    Status checked = checkDataDir(dir);
    EXPECT_EQ(checked.ok(), c.ok) << c.text;
    // prepareDataDir must refuse and not repair: had it tightened 0775, the saveConfig call after
    // it would succeed.
    EXPECT_EQ(prepareDataDir(dir).ok(), c.ok) << c.text;
    EXPECT_EQ(saveConfig(DesktopConfig{}).ok(), c.ok) << c.text;
    EXPECT_EQ(rememberNoticedVersion(dir, "1.2.3").ok(), c.ok) << c.text;
    appendFailureLine(dir, "a line");
    if (!c.ok) {
      EXPECT_EQ(checked.message(),
                "the data directory " + dir + " can be changed by other users: " + dir +
                    " can be written by its group or by others (mode " + c.text + ")");
      EXPECT_EQ(checked.code(), StatusCode::failed_precondition);
      EXPECT_EQ(test::readAll(joinPath({dir, "tray.log"}, PathStyle::posix)), "") << c.text;
    }
    fs::permissions(dir, fs::perms::owner_all);
    for (const char* name : {"tray.log", "desktop-config.json", "update-notice"}) {
      EXPECT_EQ(fs::exists(joinPath({dir, name}, PathStyle::posix)), c.ok) << c.text << " " << name;
      // Removed so that a file from an accepted row is not found in a refused one after it.
      fs::remove(joinPath({dir, name}, PathStyle::posix));
    }
  }
}

// A symbolic link put where the program keeps a file never leads a read or a write elsewhere:
// the log, the ready marker and the update notice are not written through it, the configuration
// and the notice are not read through it, and a replaced file replaces the link itself.
TEST(DataDir, FilesAreNeverOpenedThroughASymbolicLink) {
  if (!posixFiles()) GTEST_SKIP() << "Windows opens these files as it always did";
  test::TempDir tmp;
  const std::string dir = tmp.file("data");
  ASSERT_TRUE(prepareDataDir(dir).ok());
  test::ScopedEnv env("KESTRELBAY_TRAY_DATA_DIR", dir);
  test::ScopedEnv port("KESTRELBAY_PORT", std::nullopt);
  const std::string victim = tmp.file("victim");
  // Valid configuration text, so following the link would show as port 5555 instead of 4280.
  const std::string victimText = "{\"port\": 5555, \"launchAtLogin\": true}";
  ASSERT_TRUE(platform::writeFile(victim, victimText).ok());
  auto plant = [&](const std::string& name) {
    const std::string path = joinPath({dir, name}, PathStyle::posix);
    // A link cannot be created over an existing name; remove takes away a link itself, not its
    // target.
    fs::remove(path);
    fs::create_symlink(victim, path);
    return path;
  };

  plant("tray.log");
  appendFailureLine(dir, "this line must not reach the victim");
  // The call above is judged by the victim's content alone; opening the log directly shows the
  // reason for the refusal.
  auto log = platform::openForAppend(joinPath({dir, "tray.log"}, PathStyle::posix));
  ASSERT_FALSE(log.ok());
  EXPECT_NE(log.message().find("symbolic link"), std::string::npos) << log.message();

  const std::string config = plant("desktop-config.json");
  EXPECT_EQ(loadConfig(), DesktopConfig{}) << "the configuration was read through the link";
  ASSERT_TRUE(saveConfig({5001, false, true}).ok());
  EXPECT_FALSE(fs::is_symlink(config));
  EXPECT_EQ(loadConfig().port, 5001);
  EXPECT_EQ(test::readAll(victim), victimText) << "the log or the configuration reached the victim";

  // A version in the victim makes a followed link visible as "9.9.9" where nullopt is wanted.
  ASSERT_TRUE(platform::writeFile(victim, "9.9.9\n").ok());
  const std::string notice = plant("update-notice");
  EXPECT_EQ(noticedVersion(dir), std::nullopt) << "the notice was read through the link";
  ASSERT_TRUE(rememberNoticedVersion(dir, "1.2.3").ok());
  EXPECT_FALSE(fs::is_symlink(notice));
  EXPECT_EQ(noticedVersion(dir), "1.2.3");

  const std::string ready = plant("ready");
  {
    test::ScopedEnv marker("KESTRELBAY_TRAY_READY_FILE", ready);
    app::writeReadyMarker();
  }
  // The marker differs from the replaced files: the link stays in place and the write is given up.
  EXPECT_TRUE(fs::is_symlink(ready));
  EXPECT_EQ(test::readAll(victim), "9.9.9\n") << "something was written through a link";
}

}  // namespace
}  // namespace kb
