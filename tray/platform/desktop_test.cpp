// The contract of platform/desktop.h that every backend passes: written against the headers only
// and compiled into each backend's test program. Launch at login and the single-instance guard run
// inside a test::DesktopSandbox, never on the user's own settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "platform/contract_test_support.h"
#include "platform/desktop.h"
#include "platform/system.h"

namespace kb::platform {
namespace {

using test::childOptions;
using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr char kAlreadyRunning[] = "Kestrelbay tray is already running";

// Another process's attempt to take the guard: its exit status and what it wrote.
test::Outcome acquireInAnotherProcess(const std::string& fallbackDirectory) {
  return test::runToEnd(childOptions("instance", {fallbackDirectory}));
}

TEST(Desktop, CommandLineArgumentsAreThoseOfThisProgram) {
  // The arguments main() was given, without the program's name. (How a child receives awkward
  // ones: Process.ArgumentsReachTheChildExactly, whose child reads them through this function.)
  std::vector<std::string> argv = test::mainArguments();
  ASSERT_FALSE(argv.empty());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  EXPECT_THAT(commandLineArguments(static_cast<int>(argv.size()), pointers.data()),
              ElementsAreArray(argv.begin() + 1, argv.end()));
}

TEST(Desktop, OneInstanceAtATime) {
  test::DesktopSandbox sandbox;
  TempDir fallback;
  Result<std::unique_ptr<InstanceGuard>> first = acquireSingleInstance(fallback.path());
  ASSERT_TRUE(first.ok()) << first.message();

  for (int attempt = 0; attempt < 2; ++attempt) {  // a refusal must not release the guard
    const Result<std::unique_ptr<InstanceGuard>> second = acquireSingleInstance(fallback.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), kAlreadyRunning);
  }
  const test::Outcome refused = acquireInAnotherProcess(fallback.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, kAlreadyRunning);

  first->reset();  // released: another process may start, and its guard ends with it
  const test::Outcome taken = acquireInAnotherProcess(fallback.path());
  EXPECT_EQ(taken.status, 0);
  EXPECT_EQ(taken.out, "acquired");

  Result<std::unique_ptr<InstanceGuard>> third = acquireSingleInstance(fallback.path());
  ASSERT_TRUE(third.ok()) << third.message();
  EXPECT_EQ(acquireSingleInstance(fallback.path()).message(), kAlreadyRunning);
}

TEST(Desktop, LaunchAtLoginSwitchesOnAndOff) {
  test::DesktopSandbox sandbox;
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_FALSE(setLaunchAtLogin(false).ok()) << "switching off needs something to remove";

  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_TRUE(launchAtLoginEnabled());
  ASSERT_TRUE(setLaunchAtLogin(true).ok()) << "switching on again replaces the setting";
  EXPECT_TRUE(launchAtLoginEnabled());

  ASSERT_TRUE(setLaunchAtLogin(false).ok());
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_FALSE(setLaunchAtLogin(false).ok());
  EXPECT_FALSE(launchAtLoginEnabled()) << "a failed switch changes nothing";
}

TEST(Desktop, LaunchInstallerStartsItWithExactlyItsArguments) {
  // A copy of this test program at a path with blanks stands in for the installer.
  TempDir dir;
  const std::string folder = dir.file("my updates");
  ASSERT_TRUE(makeDirectories(folder).ok());
  const std::string installer =
      joinPath({folder, "Kestrelbay Setup 1.0.3"}, pathStyle()) + test::programSuffix();
  ASSERT_TRUE(test::copyThisProgram(installer));
  const std::string record = dir.file("record");
  const std::vector<std::string> arguments = {"/SILENT", "/CLOSEAPPLICATIONS", "/LOG=my log.txt"};
  {
    ScopedEnv mode(test::kChildVariable, "record");
    ScopedEnv where(test::kRecordVariable, record);
    const Status started = launchInstaller(installer, arguments);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  const std::vector<std::string> seen = test::waitForRecord(record);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(test::sameFile(seen[0], installer)) << seen[0];
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()), ElementsAreArray(arguments));
  // The installer ends by itself; its file can go once it has.
  EXPECT_TRUE(test::waitFor([&] { return removeFile(installer).ok(); }, test::kPatience));

  const std::string missing =
      joinPath({dir.path(), "kb missing dir", "setup"}, pathStyle()) + test::programSuffix();
  const Status failed = launchInstaller(missing, arguments);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.message(), HasSubstr(missing));
}

}  // namespace
}  // namespace kb::platform
