// What only the POSIX backend promises of processes (the shared promises: platform/process_test.cpp
// and pipes_test.cpp): signal deaths, process groups, descriptors, errno texts and sessions. Also
// the facts about other processes that the contract tests ask of each backend.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/contract_test_support.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/posix_test_support.h"

namespace kb::test {

std::vector<std::string> mainArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nulFields(all);
}

bool processRunning(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';  // not a zombie
}

bool waitForProcessEnd(std::int64_t pid) {
  // A pidfd reports the end of any process, not only of a child.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(kPatience.count()));
  ::close(fd);
  return n == 1;
}

void killProcess(std::int64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace kb::test

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;

// A shell script run as a child, its two output pipes ready to read.
test::Child startScript(const std::string& script, LaunchOptions options = {}) {
  options.executable = "/bin/sh";
  options.args = {"-c", script};
  return test::startChild(options);
}

TEST(ProcessPosix, AChildEndedByASignalGivesItsNumberPast128) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    test::Child child = startScript(c.script);
    ASSERT_TRUE(child.process);
    EXPECT_EQ(test::statusOf(*child.process), c.status) << c.script;
    EXPECT_EQ(test::statusOf(*child.process), c.status) << "a second wait gives the same status";
  }
}

TEST(ProcessPosix, AContainedChildLeadsItsGroupAndEndsBySigkill) {
  for (bool wholeTree : {true, false}) {
    LaunchOptions options;
    options.containTree = true;
    test::Child child = startScript("exec sleep 30", options);
    ASSERT_TRUE(child.process);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(child.process->pid())), child.process->pid())
        << "the child leads its own process group";
    // A signal can't carry the exit code that terminate() is given.
    const Status ended = wholeTree ? child.process->terminateTree() : child.process->terminate(1);
    ASSERT_TRUE(ended.ok()) << ended.message();
    EXPECT_EQ(test::statusOf(*child.process), 128 + SIGKILL);
  }
}

TEST(ProcessPosix, WorkingDirectoryErrorsNameTheDirectory) {
  TempDir dir;
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.workingDirectory = dir.file("missing");
  Result<std::unique_ptr<Process>> missing = launchProcess(options);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("missing")));
  EXPECT_THAT(missing.message(), HasSubstr("No such file"));
  EXPECT_EQ(missing.code(), StatusCode::not_found);
}

TEST(ProcessPosix, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  test::Child child = startScript("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaked);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(test::readAll(*child.out), "0\n1\n2\n/dev/null\n");
  EXPECT_EQ(test::statusOf(*child.process), 0);
}

TEST(ProcessPosix, AFileWithoutModeToRunIsNoProgram) {
  TempDir dir;
  test::writeTextFile(dir.file("not-executable"), "#!/bin/sh\n", 0644);
  LaunchOptions options;
  options.executable = dir.file("not-executable");
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  ASSERT_FALSE(process.ok());
  EXPECT_THAT(process.message(), HasSubstr(options.executable));
}

TEST(ProcessPosix, RunToolNamesAMissingToolAndFindsSystemTools) {
  TempDir dir;
  {
    ScopedEnv path("PATH", ".::" + dir.path());
    const Result<int> found = runTool("kb-tool", {"0"});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.message(), "tool not found: kb-tool");
  }
  const Result<int> sh = runTool("sh", {"-c", "exit 7"});
  ASSERT_TRUE(sh.ok()) << sh.message();
  EXPECT_EQ(*sh, 7);
}

TEST(ProcessPosix, StartDetachedLeavesNoChildAndRunsInItsOwnSession) {
  TempDir dir;
  test::Fifo fifo(dir.file("report"));
  const std::string script = dir.file("report.sh");
  // Reports its parent, its session and its arguments, then ends by itself.
  test::writeTextFile(script,
                      "#!/bin/sh\n"
                      "printf '%s %s|%s|%s' \"$PPID\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$1\" "
                      "\"$2\" > '" +
                          fifo.path() + "'\n",
                      0755);

  ASSERT_TRUE(startDetached(script, {"one arg", "/SILENT"}, true).ok());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "no child of ours is left to reap";
  EXPECT_EQ(errno, ECHILD);

  const std::string report = fifo.readReport();
  const std::size_t space = report.find(' ');
  const std::size_t bar = report.find('|');
  ASSERT_NE(bar, std::string::npos) << report;
  EXPECT_NE(std::stol(report.substr(0, space)), static_cast<long>(::getpid()));
  EXPECT_NE(std::stol(report.substr(space + 1, bar - space - 1)), static_cast<long>(::getsid(0)));
  EXPECT_EQ(report.substr(bar), "|one arg|/SILENT");
}

TEST(ProcessPosix, StartDetachedReportsWhyItCouldNotStart) {
  TempDir dir;
  test::writeTextFile(dir.file("plain"), "#!/bin/sh\n", 0644);
  const struct {
    std::string executable;
    const char* reason;
  } cases[] = {
      {dir.file("missing"), "No such file"},
      {dir.file("plain"), "Permission denied"},
      {"kb-no-such-program", "not found"},
  };
  for (const auto& c : cases) {
    const Status s = startDetached(c.executable, {}, true);
    ASSERT_FALSE(s.ok()) << c.executable;
    EXPECT_THAT(s.message(), HasSubstr(c.executable));
    EXPECT_THAT(s.message(), HasSubstr(c.reason));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "failed starts leave no child either";
}

}  // namespace
}  // namespace kb::platform
