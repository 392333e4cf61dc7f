// The contract of platform/desktop.h that every backend passes: written against the headers only
// and compiled into each backend's test program. Launch at login and the single-instance guard run
// inside a test::DesktopSandbox, never on the user's own settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/path.h"
#include "fixtures/lib/status_matchers.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "support/platform/contract_test_support.h"

namespace kb::platform {
namespace {

using test::childOptions;
using test::FailsWith;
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
    EXPECT_THAT(second, FailsWith(StatusCode::already_exists, kAlreadyRunning));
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
  EXPECT_THAT(acquireSingleInstance(fallback.path()),
              FailsWith(StatusCode::already_exists, kAlreadyRunning));
}

// A later start's request in another process, as the program sends it: its exit status and
// the answer (or "error: " and the error).
test::Outcome askInAnotherProcess(const std::string& fallbackDirectory, const std::string& word) {
  return test::runToEnd(childOptions("ask", {fallbackDirectory, word}));
}

TEST(Desktop, LaterStartsReachTheGuardHolder) {
  test::DesktopSandbox sandbox;
  TempDir fallback;
  Result<std::unique_ptr<InstanceGuard>> guard = acquireSingleInstance(fallback.path());
  ASSERT_TRUE(guard.ok()) << guard.message();
  auto codeOf = [&](const std::string& word) {
    return sendInstanceRequest(fallback.path(), word, std::chrono::seconds(2)).code();
  };
  EXPECT_EQ(codeOf("open"), StatusCode::unavailable) << "nothing listens yet";

  std::mutex mu;
  std::vector<std::string> seen;
  auto listener = listenForInstanceRequests(fallback.path(), [&](const std::string& request) {
    std::lock_guard lock(mu);
    seen.push_back(request);
    if (request == "open") return std::string("opened");
    if (request == "bad") return std::string("Opened!");  // not an answer word: none goes back
    return std::string();
  });
  ASSERT_TRUE(listener.ok()) << listener.message();

  const test::Outcome fromOther = askInAnotherProcess(fallback.path(), "open");
  EXPECT_EQ(fromOther.status, 0) << fromOther.out;
  EXPECT_EQ(fromOther.out, "opened");
  const Result<std::string> here =
      sendInstanceRequest(fallback.path(), "open", std::chrono::seconds(2));
  ASSERT_TRUE(here.ok()) << here.message();
  EXPECT_EQ(*here, "opened");
  for (const char* unanswered : {"quit", "bad"}) {
    EXPECT_EQ(codeOf(unanswered), StatusCode::unavailable) << unanswered;
  }
  // Words the program never sends are refused before they go anywhere.
  const std::vector<std::string> notWords = {
      "", "Open", "open\n", "opened-too-long", std::string("op\0en", 5), "öffnen"};
  for (const std::string& word : notWords) {
    EXPECT_EQ(codeOf(word), StatusCode::invalid_argument) << word;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, ElementsAreArray({"open", "open", "quit", "bad"}));
  }

  listener->reset();  // no more requests once the listener is gone
  EXPECT_EQ(codeOf("open"), StatusCode::unavailable);
  // The next holder listens again.
  auto again = listenForInstanceRequests(fallback.path(),
                                         [](const std::string&) { return std::string("busy"); });
  ASSERT_TRUE(again.ok()) << again.message();
  const test::Outcome busy = askInAnotherProcess(fallback.path(), "open");
  EXPECT_EQ(busy.out, "busy");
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

TEST(Desktop, InstallerStartsAsTheFileHeldWithExactlyItsArguments) {
  // A copy of this test program at a path with blanks stands in for the installer.
  TempDir dir;
  const std::string folder = dir.file("my updates");
  ASSERT_TRUE(makeDirectories(folder).ok());
  const std::string installer =
      joinPath({folder, "Kestrelbay Setup 1.0.3"}, pathStyle()) + test::programSuffix();
  ASSERT_TRUE(test::copyThisProgram(installer));
  const auto programSize = readFile(installer).value().size();
  const std::string record = dir.file("record");
  const std::vector<std::string> arguments = {"/SILENT", "/CLOSEAPPLICATIONS", "/LOG=my log.txt"};
  {
    auto held = openInstaller(installer, InstallerUse::run);
    ASSERT_TRUE(held.ok()) << held.message();
    // What is read is the file's bytes, to its end.
    std::string bytes(64 * 1024, '\0');
    std::size_t total = 0;
    for (;;) {
      const Result<std::size_t> n = (*held)->read(bytes.data(), bytes.size());
      ASSERT_TRUE(n.ok()) << n.message();
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_EQ(total, programSize);
    // Someone puts other bytes at the path meanwhile: the system refuses (the file is held), or
    // the launch still starts the file that was opened.
    const std::string other = dir.file("other");
    ASSERT_TRUE(writeFile(other, "not a program").ok());
    (void)renameFile(other, installer);
    ScopedEnv mode(test::kChildVariable, "record");
    ScopedEnv where(test::kRecordVariable, record);
    const Status started = (*held)->launch(arguments);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  const std::vector<std::string> seen = test::waitForRecord(record);
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()), ElementsAreArray(arguments));
  // The installer ends by itself; its file can go once it has.
  EXPECT_TRUE(test::waitFor([&] { return removeFile(installer).ok(); }, test::kPatience));

  const std::string missing =
      joinPath({dir.path(), "kb missing dir", "setup"}, pathStyle()) + test::programSuffix();
  const auto failed = openInstaller(missing, InstallerUse::run);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.message(), HasSubstr(missing));
  EXPECT_FALSE(openInstaller(folder, InstallerUse::run).ok()) << "a directory is no installer";
}

TEST(Desktop, CreateNewFileNeverOpensWhatExists) {
  TempDir dir;
  const std::string path = dir.file("Kestrelbay-1.0.3.exe.part");
  {
    auto file = createNewFile(path);
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_TRUE((*file)->write("fresh").ok());
    ASSERT_TRUE((*file)->close().ok());
  }
  const auto again = createNewFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.message(), HasSubstr(path));
  EXPECT_EQ(readFile(path).value(), "fresh");
}

}  // namespace
}  // namespace kb::platform
