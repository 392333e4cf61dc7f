#include "main/config.h"

#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb {
namespace {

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
      {"{\"openBrow\xC5\xBF" "erAtLaunch\": false}", {4280, false, false}},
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
  EXPECT_EQ(text.size(), 75u);
  EXPECT_EQ(encodeConfig({-5, true, false}),
            "{\n  \"port\": -5,\n  \"launchAtLogin\": true,\n  \"openBrowserAtLaunch\": false\n}");
}

class ConfigFileTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::string dataDir = tmp.file("a/b/Kestrelbay");
  test::ScopedEnv dataEnv{"KESTRELBAY_TRAY_DATA_DIR", dataDir};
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
  EXPECT_EQ(test::readAll(path).size(), 75u);
  EXPECT_EQ(loadConfig(), DesktopConfig{});
}

TEST_F(ConfigFileTest, SaveReportsADataDirectoryThatCannotBeMade) {
  ASSERT_TRUE(platform::writeFile(tmp.file("blocker"), "x").ok());
  test::ScopedEnv blocked("KESTRELBAY_TRAY_DATA_DIR", tmp.file("blocker"));
  EXPECT_FALSE(saveConfig(DesktopConfig{}).ok());
  EXPECT_EQ(test::readAll(tmp.file("blocker")), "x");
}

TEST_F(ConfigFileTest, PortFromTheEnvironmentOverridesTheFile) {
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

}  // namespace
}  // namespace kb
