// What only the Win32 backend promises of the system facilities (the shared promises:
// platform/system_test.cpp): names without case, the shell's drive entries, Windows paths,
// %AppData%, renames that never replace, UTF-8 path checks and the zone's offset.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr PathStyle kWin = PathStyle::windows;

TEST(SystemWindows, FactsOfThisSystem) {
  EXPECT_TRUE(envNamesIgnoreCase());
  EXPECT_EQ(pathStyle(), PathStyle::windows);
  EXPECT_EQ(runtimeExecutableName(), "node-runtime.exe");
  const Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_THAT(asciiLower(*exe), EndsWith("\\platform_windows_test.exe"));

  const Result<std::string> cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.message();
  const Result<std::string> abs = absolutePath("a\\.\\b\\..\\c.txt");
  ASSERT_TRUE(abs.ok()) << abs.message();
  EXPECT_EQ(*abs, joinPath({*cwd, "a", "c.txt"}, kWin));
  EXPECT_EQ(absolutePath("D:/x//y/../z").value(), "D:\\x\\z");
  EXPECT_FALSE(absolutePath("").ok());
}

TEST(SystemWindows, EnvironmentEntriesHideTheDriveDirectories) {
  // cmd.exe keeps per-drive directories as "=C:=C:\dir" entries; they are no variables (and
  // setEnv can't name them: this one is set and removed by hand).
  struct DriveEntry {
    DriveEntry() { ::SetEnvironmentVariableW(L"=Q:", L"Q:\\somewhere"); }
    ~DriveEntry() { ::SetEnvironmentVariableW(L"=Q:", nullptr); }
  } entry;
  for (const std::string& e : environmentEntries()) {
    EXPECT_FALSE(e.empty());
    EXPECT_NE(e.front(), '=') << e;
    EXPECT_NE(e.find('='), std::string::npos) << e;
  }
}

TEST(SystemWindows, UserConfigDirectoryIsAppData) {
  {
    ScopedEnv appData("APPDATA", "C:\\Users\\someone\\AppData\\Roaming");
    EXPECT_EQ(userConfigDirectory(), "C:\\Users\\someone\\AppData\\Roaming");
  }
  ScopedEnv appData("AppData", std::nullopt);
  EXPECT_EQ(userConfigDirectory(), "");
}

TEST(SystemWindows, FileNamesAndTheirErrors) {
  TempDir dir;
  EXPECT_FALSE(readFile("bad \xff utf8").ok());
  ASSERT_TRUE(writeFile(dir.file("plain"), "x").ok());
  EXPECT_THAT(makeDirectories(dir.file("plain")).message(), HasSubstr("file"));
  // Forward slashes and a trailing separator name the same directories.
  ASSERT_TRUE(makeDirectories(dir.path() + "/a/b/").ok());
  EXPECT_TRUE(pathExists(dir.file("a\\b")));
}

TEST(SystemWindows, RenameDoesNotReplace) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "A").ok());
  ASSERT_TRUE(writeFile(dir.file("b"), "B").ok());
  EXPECT_FALSE(renameFile(dir.file("a"), dir.file("b")).ok());
  EXPECT_EQ(readFile(dir.file("b")).value(), "B");
  EXPECT_EQ(readFile(dir.file("a")).value(), "A");
}

TEST(SystemWindows, LocalTimeHasTheZonesCurrentOffset) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD id = ::GetTimeZoneInformation(&zone);
  ASSERT_NE(id, TIME_ZONE_ID_INVALID);
  const long bias =
      zone.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  const long offset = -bias;
  char expected[8] = "Z";
  if (offset != 0) {
    std::snprintf(expected, sizeof expected, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
  }
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(localTime(now).offsetMinutes, offset);
  EXPECT_THAT(localTimeRfc3339(now), EndsWith(expected));
}

}  // namespace
}  // namespace kb::platform
