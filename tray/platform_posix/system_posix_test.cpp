// What only the POSIX backend promises of the system facilities (the shared promises:
// platform/system_test.cpp): exact-case names, POSIX paths, TMPDIR and the XDG directories, file
// modes, errno texts and TZ.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/system.h"
#include "platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SystemPosix, FactsOfThisSystem) {
  EXPECT_FALSE(envNamesIgnoreCase());
  EXPECT_EQ(pathStyle(), PathStyle::posix);
  EXPECT_EQ(runtimeExecutableName(), "node-runtime");

  Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_THAT(*exe, StartsWith("/"));
  EXPECT_THAT(*exe, EndsWith("/platform_posix_test"));

  Result<std::string> cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.message();
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());
  EXPECT_EQ(absolutePath("/x//y/../z").value(), "/x/z");
}

TEST(SystemPosix, TempAndConfigDirectoriesFollowTheEnvironment) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/kb");
    EXPECT_EQ(tempDirectory(), "/var/tmp/kb");
  }
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(tempDirectory(), "/tmp");
  }
  ScopedEnv home("HOME", "/home/kb-user");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(userConfigDirectory(), "/srv/config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");  // relative values are ignored
    EXPECT_EQ(userConfigDirectory(), "/home/kb-user/.config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(userConfigDirectory(), "/home/kb-user/.config");
  }
}

TEST(SystemPosix, DirectoriesAndFilesAreOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(makeDirectories(dir.file("a/b//c/")).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(modeOf(dir.file(level)), 0700u) << level;
  }

  const std::string path = dir.file("data.txt");
  ASSERT_TRUE(writeFile(path, "x").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(makeOwnerExecutable(path).ok());
  EXPECT_EQ(modeOf(path), 0700u);

  // Replacing takes the new file's mode, whatever the old one had.
  const std::string replaced = dir.file("desktop-config.json");
  test::writeTextFile(replaced, "old", 0644);
  ASSERT_TRUE(replaceFileAtomically(replaced, "new content").ok());
  EXPECT_EQ(test::readTextFile(replaced), "new content");
  EXPECT_EQ(modeOf(replaced), 0600u);
}

TEST(SystemPosix, FileErrorsCarryTheSystemsReason) {
  TempDir dir;
  test::writeTextFile(dir.file("file"), "x");
  const struct {
    const char* what;
    Status status;
    std::string path;
    const char* reason;
  } cases[] = {
      {"makeDirectories below a file", makeDirectories(dir.file("file/sub")), dir.file("file"),
       "Not a directory"},
      {"readFile of a missing file", readFile(dir.file("missing")).status(), dir.file("missing"),
       "No such file"},
      {"replaceFileAtomically below a file", replaceFileAtomically(dir.file("file/child"), "new"),
       dir.file("file"), "Not a directory"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_THAT(c.status.message(), HasSubstr(c.path)) << c.what;
    EXPECT_THAT(c.status.message(), HasSubstr(c.reason)) << c.what;
  }
}

TEST(SystemPosix, LocalTimeRfc3339FollowsTz) {
  // 2025-03-04 08:15:02.750 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741076102750));
  const struct {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC", "2025-03-04T08:15:02Z"},
      {"UTC-1", "2025-03-04T09:15:02+01:00"},  // POSIX TZ signs are west-positive
      {"<-0330>3:30", "2025-03-04T04:45:02-03:30"},
      {"<+0545>-5:45", "2025-03-04T14:00:02+05:45"},
  };
  for (const auto& c : cases) {
    test::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(localTimeRfc3339(t), c.expected) << c.tz;
  }
}

}  // namespace
}  // namespace kb::platform
