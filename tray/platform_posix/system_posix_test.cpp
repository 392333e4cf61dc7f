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
#include "support/platform_posix/posix_test_support.h"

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

// Another user, made by changing an owner (only root may): the tests run as root on the build
// machine; elsewhere those cases are skipped.
constexpr uid_t kOtherUser = 12345;
bool giveToOtherUser(const std::string& path) {
  return ::lchown(path.c_str(), kOtherUser, static_cast<gid_t>(-1)) == 0;
}

TEST(SystemPosix, OnlyWhatNoOtherUserCanChangePasses) {
  TempDir tmp;
  const std::string own = tmp.file("own");
  ASSERT_TRUE(makeDirectories(own).ok());
  test::writeTextFile(tmp.file("file"), "x", 0644);
  const std::string writable = "can be written by its group or by others";
  struct Case {
    std::string path;
    mode_t mode;        // 0: left as it is
    std::string error;  // "" for a pass
  };
  const Case cases[] = {
      {own, 0700, ""},
      {own, 0755, ""},
      {own, 0770, writable + " (mode 0770)"},
      {own, 0777, writable + " (mode 0777)"},
      {own, 01777, writable + " (mode 1777)"},
      {tmp.file("file"), 0644, ""},
      {tmp.file("file"), 0664, writable + " (mode 0664)"},
      {tmp.file("file"), 0646, writable + " (mode 0646)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    for (TrustedOwner rule : {TrustedOwner::this_user, TrustedOwner::this_user_or_administrator}) {
      Status s = checkOnlyOwnerCanChange(c.path, rule);
      if (c.error.empty()) {
        EXPECT_TRUE(s.ok()) << c.path << " " << s.message();
      } else {
        EXPECT_EQ(s.message(), c.path + " " + c.error);
        EXPECT_EQ(s.code(), StatusCode::failed_precondition);
      }
    }
  }
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);

  // The shared temporary folder itself is never acceptable; a missing path is not_found.
  EXPECT_EQ(checkOnlyOwnerCanChange("/tmp", TrustedOwner::this_user_or_administrator).code(),
            StatusCode::failed_precondition);
  Status missing = checkOnlyOwnerCanChange(tmp.file("missing"), TrustedOwner::this_user);
  EXPECT_EQ(missing.code(), StatusCode::not_found);
  EXPECT_THAT(missing.message(), HasSubstr(tmp.file("missing")));

  // The administrator's folders are trusted only where the rule says so.
  struct stat root {};
  ASSERT_EQ(::stat("/usr", &root), 0);
  ASSERT_EQ(root.st_uid, 0u);
  EXPECT_TRUE(checkOnlyOwnerCanChange("/usr", TrustedOwner::this_user_or_administrator).ok());
  EXPECT_EQ(checkOnlyOwnerCanChange("/usr", TrustedOwner::this_user).ok(), ::geteuid() == 0);

  // A symbolic link is followed to what it names: a link to our own folder passes.
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  EXPECT_TRUE(checkOnlyOwnerCanChange(link, TrustedOwner::this_user).ok());
}

TEST(SystemPosix, WhatAnotherUserOwnsIsRefused) {
  TempDir tmp;
  const std::string theirs = tmp.file("theirs");
  const std::string own = tmp.file("own");
  ASSERT_TRUE(makeDirectories(theirs).ok());
  ASSERT_TRUE(makeDirectories(own).ok());
  if (!giveToOtherUser(theirs)) GTEST_SKIP() << "changing an owner needs root";
  const std::string linkToTheirs = tmp.file("link-to-theirs");
  const std::string theirLink = tmp.file("their-link");
  ASSERT_EQ(::symlink(theirs.c_str(), linkToTheirs.c_str()), 0);
  ASSERT_EQ(::symlink(own.c_str(), theirLink.c_str()), 0);
  ASSERT_TRUE(giveToOtherUser(theirLink));  // a link of theirs to our own folder
  const struct {
    std::string path, error;
  } cases[] = {
      {theirs, theirs + " belongs to another user (uid 12345)"},
      {linkToTheirs, linkToTheirs + " belongs to another user (uid 12345)"},
      {theirLink, theirLink + " (a symbolic link) belongs to another user (uid 12345)"},
  };
  for (const auto& c : cases) {
    for (TrustedOwner rule : {TrustedOwner::this_user, TrustedOwner::this_user_or_administrator}) {
      Status s = checkOnlyOwnerCanChange(c.path, rule);
      EXPECT_EQ(s.message(), c.error);
      EXPECT_EQ(s.code(), StatusCode::failed_precondition);
    }
  }
}

// The writers and a refusing read never go through a symbolic link in the file's place, a
// dangling one included; the file it names stays as it was.
TEST(SystemPosix, WritersDoNotFollowAFinalSymbolicLink) {
  TempDir tmp;
  const std::string target = tmp.file("target");
  test::writeTextFile(target, "keep", 0600);
  const std::string link = tmp.file("link");
  const std::string dangling = tmp.file("dangling");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.file("nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {link, dangling}) {
    const Status opened[] = {openForAppend(path).status(), openForTruncate(path).status(),
                             writeFile(path, "x"), createNewFile(path).status(),
                             readFile(path, FinalLink::refuse).status()};
    for (const Status& s : opened) {
      ASSERT_FALSE(s.ok()) << path;
      EXPECT_THAT(s.message(), HasSubstr(path));
    }
    EXPECT_EQ(opened[0].message(),
              "open " + path + ": it is a symbolic link, which is not followed");
  }
  EXPECT_EQ(test::readTextFile(target), "keep");
  EXPECT_FALSE(pathExists(tmp.file("nowhere")));
  EXPECT_EQ(readFile(link).value(), "keep") << "an ordinary read still follows the link";
  // A link further up the path is the caller's business and is followed.
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.file("up").c_str()), 0);
  EXPECT_TRUE(writeFile(tmp.file("up/through"), "y").ok());
  EXPECT_EQ(test::readTextFile(tmp.file("through")), "y");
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
