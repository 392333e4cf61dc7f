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
using ::testing::HasSubstr;
using ::testing::StartsWith;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(SystemEnvironment, SetGetRemoveAndList) {
  const std::string name = "KB_POSIX_TEST_VARIABLE";
  {
    ScopedEnv env(name, "value with = and spaces");
    EXPECT_EQ(getEnv(name), "value with = and spaces");
    const std::vector<std::string> entries = environmentEntries();
    EXPECT_THAT(entries, ::testing::Contains(name + "=value with = and spaces"));
    // Names are compared exactly on this system.
    EXPECT_FALSE(envNamesIgnoreCase());
    EXPECT_EQ(getEnv("kb_posix_test_variable"), std::nullopt);
  }
  EXPECT_EQ(getEnv(name), std::nullopt);
  {
    ScopedEnv env(name, "");
    EXPECT_EQ(getEnv(name), "");  // set but empty is not the same as unset
  }
}

TEST(SystemEnvironment, RefusesNamesAndValuesTheSystemCantHold) {
  const struct {
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"", "x"},
      {"A=B", "x"},
      {std::string("A\0B", 3), "x"},
      {"KB_POSIX_TEST_NUL", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const Status s = setEnv(c.name, c.value);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(s.message().empty());
  }
  EXPECT_EQ(getEnv("KB_POSIX_TEST_NUL"), std::nullopt);
}

TEST(SystemPaths, ExecutableWorkingDirectoryAndAbsolutePaths) {
  Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_THAT(*exe, StartsWith("/"));
  EXPECT_THAT(*exe, ::testing::EndsWith("/platform_posix_test"));

  Result<std::string> cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.message();
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());

  Result<std::string> abs = absolutePath("a/./b/../c");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, (*cwd == "/" ? "" : *cwd) + "/a/c");
  EXPECT_EQ(absolutePath("/x//y/../z").value(), "/x/z");
  EXPECT_EQ(pathStyle(), PathStyle::posix);
  EXPECT_EQ(runtimeExecutableName(), "node-runtime");
}

TEST(SystemPaths, TempAndConfigDirectoriesFollowTheEnvironment) {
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

TEST(SystemFiles, MakeDirectoriesCreatesEveryLevelOwnerOnly) {
  TempDir dir;
  const std::string deep = dir.file("a/b//c/");
  ASSERT_TRUE(makeDirectories(deep).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(modeOf(dir.file(level)), 0700u) << level;
  }
  EXPECT_TRUE(makeDirectories(deep).ok()) << "an existing directory is no error";

  test::writeTextFile(dir.file("file"), "x");
  const Status s = makeDirectories(dir.file("file/sub"));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr(dir.file("file")));
  EXPECT_THAT(s.message(), HasSubstr("Not a directory"));
}

TEST(SystemFiles, WriteReadAppendTruncate) {
  TempDir dir;
  const std::string path = dir.file("data.txt");
  ASSERT_TRUE(writeFile(path, std::string("one\0two", 7)).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path).value(), std::string("one\0two", 7));

  {
    Result<std::unique_ptr<WritableFile>> log = openForAppend(path);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->write("|three").ok());
    ASSERT_TRUE((*log)->close().ok());
    EXPECT_FALSE((*log)->write("late").ok()) << "a closed file refuses writes";
  }
  EXPECT_EQ(readFile(path).value(), std::string("one\0two|three", 13));

  {
    Result<std::unique_ptr<WritableFile>> part = openForTruncate(path);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE((*part)->write("new").ok());
    ASSERT_TRUE((*part)->close().ok());
  }
  EXPECT_EQ(readFile(path).value(), "new");

  Result<std::string> missing = readFile(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("missing")));
  EXPECT_THAT(missing.message(), HasSubstr("No such file"));
  EXPECT_FALSE(readFile(dir.path()).ok()) << "a directory is not a readable file";

  ASSERT_TRUE(renameFile(path, dir.file("moved")).ok());
  EXPECT_FALSE(pathExists(path));
  EXPECT_TRUE(pathExists(dir.file("moved")));
  ASSERT_TRUE(makeOwnerExecutable(dir.file("moved")).ok());
  EXPECT_EQ(modeOf(dir.file("moved")), 0700u);
  ASSERT_TRUE(removeFile(dir.file("moved")).ok());
  EXPECT_FALSE(removeFile(dir.file("moved")).ok());
}

TEST(SystemFiles, ReplaceAtomicallyLeavesOnlyTheTarget) {
  TempDir dir;
  const std::string path = dir.file("desktop-config.json");
  test::writeTextFile(path, "old", 0644);
  ASSERT_TRUE(replaceFileAtomically(path, "new content").ok());
  EXPECT_EQ(test::readTextFile(path), "new content");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"desktop-config.json"});
}

TEST(SystemFiles, ReplaceAtomicallyFailureKeepsTheOldAndLeavesNoTemporary) {
  TempDir dir;
  // The target is a directory that holds a file: the write succeeds, the rename can't.
  const std::string target = dir.file("target");
  ASSERT_TRUE(makeDirectories(target).ok());
  test::writeTextFile(target + "/kept", "old");
  Status s = replaceFileAtomically(target, "new");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr(target));
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(test::readTextFile(target + "/kept"), "old");

  // The parent is a regular file: not even a temporary file can be made (also for root).
  test::writeTextFile(dir.file("plain"), "still here");
  s = replaceFileAtomically(dir.file("plain/child"), "new");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Not a directory"));
  EXPECT_EQ(test::readTextFile(dir.file("plain")), "still here");
  EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"plain", "target"}));

  EXPECT_FALSE(replaceFileAtomically(dir.path() + "/", "x").ok()) << "no file name";
}

TEST(SystemRandom, FillsLargeAndSmallBuffers) {
  std::vector<std::uint8_t> a(1 << 20), b(32), c(32);
  ASSERT_TRUE(randomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(randomBytes(b.data(), b.size()).ok());
  ASSERT_TRUE(randomBytes(c.data(), c.size()).ok());
  EXPECT_NE(b, c);
  // A megabyte of random bytes holds every byte value; a short read would leave zeros at the end.
  std::set<std::uint8_t> tail(a.end() - 16384, a.end());
  EXPECT_EQ(tail.size(), 256u);
}

TEST(SystemTime, LocalTimeRfc3339UsesTheZoneOffset) {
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
