#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;

// A shell script run as a child, its two output pipes ready to read.
struct Child {
  std::unique_ptr<Process> process;
  std::unique_ptr<PipeReader> out;
  std::unique_ptr<PipeReader> err;
};

Child startScript(const std::string& script, LaunchOptions options = {}) {
  Child child;
  Result<Pipe> out = createPipe();
  Result<Pipe> err = createPipe();
  EXPECT_TRUE(out.ok() && err.ok());
  options.executable = "/bin/sh";
  options.args = {"-c", script};
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  EXPECT_TRUE(process.ok()) << process.message();
  if (process.ok()) child.process = std::move(*process);
  child.out = std::move(out->reader);
  child.err = std::move(err->reader);
  return child;
}

TEST(Process, ExitStatusOfNormalEndAndSignalDeath) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    Child child = startScript(c.script);
    ASSERT_TRUE(child.process);
    Result<int> status = child.process->wait();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(*status, c.status) << c.script;
    EXPECT_EQ(child.process->wait().value(), c.status) << "a second wait gives the same status";
  }
}

TEST(Process, OutputPipesAreSeparateAndEndWithTheChild) {
  Child child = startScript("printf 'out1\\nout2'; echo err >&2; exit 0");
  ASSERT_TRUE(child.process);
  // Both readers reach the end without cancel: this program holds no copy of the writing ends.
  EXPECT_EQ(test::readAll(*child.out), "out1\nout2");
  EXPECT_EQ(test::readAll(*child.err), "err\n");
  EXPECT_EQ(child.process->wait().value(), 0);
}

TEST(Process, ExplicitEnvironmentIsAllTheChildSees) {
  ScopedEnv inherited("KB_POSIX_INHERITED", "from the parent");
  LaunchOptions options;
  options.environment = std::vector<std::string>{"KB_ONE=1", "KB_TWO=two words", "kb_one=lower"};
  Child child = startScript(
      "printf '%s|%s|%s|%s' \"$KB_ONE\" \"$KB_TWO\" \"$kb_one\" \"${KB_POSIX_INHERITED-unset}\"",
      options);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(test::readAll(*child.out), "1|two words|lower|unset");
  EXPECT_EQ(child.process->wait().value(), 0);

  // Without an explicit environment the child gets this process's own.
  Child inheriting = startScript("printf '%s' \"$KB_POSIX_INHERITED\"");
  ASSERT_TRUE(inheriting.process);
  EXPECT_EQ(test::readAll(*inheriting.out), "from the parent");
  EXPECT_EQ(inheriting.process->wait().value(), 0);
}

TEST(Process, WorkingDirectoryAndItsErrors) {
  TempDir dir;
  const std::string real = std::filesystem::canonical(dir.path()).string();
  LaunchOptions options;
  options.workingDirectory = dir.path();
  Child child = startScript("pwd -P", options);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(test::readAll(*child.out), real + "\n");
  EXPECT_EQ(child.process->wait().value(), 0);

  options.workingDirectory = dir.file("missing");
  options.executable = "/bin/sh";
  Result<std::unique_ptr<Process>> missing = launchProcess(options);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("missing")));
  EXPECT_THAT(missing.message(), HasSubstr("No such file"));
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Child child = startScript("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(leaked);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(test::readAll(*child.out), "0\n1\n2\n/dev/null\n");
  EXPECT_EQ(child.process->wait().value(), 0);
}

TEST(Process, StartFailureNamesTheExecutable) {
  TempDir dir;
  test::writeTextFile(dir.file("not-executable"), "#!/bin/sh\n", 0644);
  for (const std::string& exe : {dir.file("missing"), dir.file("not-executable")}) {
    Result<Pipe> out = createPipe();
    ASSERT_TRUE(out.ok());
    LaunchOptions options;
    options.executable = exe;
    options.stdoutPipe = out->writer.get();
    Result<std::unique_ptr<Process>> process = launchProcess(options);
    ASSERT_FALSE(process.ok()) << exe;
    EXPECT_THAT(process.message(), HasSubstr(exe));
  }
}

TEST(Process, CancelEndsAReadThatAGrandchildKeepsOpen) {
  // The child leaves a grandchild behind that holds the output pipe and never writes to it.
  Child child = startScript("sleep 30 & echo $!");
  ASSERT_TRUE(child.process);
  const long grandchild = std::stol(test::readLine(*child.out));
  EXPECT_EQ(child.process->wait().value(), 0);
  ASSERT_TRUE(test::processAlive(grandchild)) << "the pipe must still be open for this test";

  std::promise<std::size_t> result;
  std::thread reader([&] {
    char buffer[64];
    result.set_value(child.out->read(buffer, sizeof buffer));
  });
  child.out->cancel();
  std::future<std::size_t> done = result.get_future();
  ASSERT_EQ(done.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(done.get(), 0u);
  reader.join();
  char buffer[8];
  EXPECT_EQ(child.out->read(buffer, sizeof buffer), 0u) << "every read after cancel gives 0";
  EXPECT_TRUE(test::processAlive(grandchild));

  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  EXPECT_TRUE(test::waitForProcessEnd(grandchild));
}

TEST(Process, TerminateTreeEndsTheChildAndWhatItStarted) {
  LaunchOptions options;
  options.containTree = true;
  Child child = startScript("sleep 30 & echo $!; wait", options);
  ASSERT_TRUE(child.process);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.process->pid())), child.process->pid())
      << "the child leads its own process group";
  const long grandchild = std::stol(test::readLine(*child.out));
  ASSERT_TRUE(test::processAlive(grandchild));

  ASSERT_TRUE(child.process->terminateTree().ok());
  EXPECT_EQ(child.process->wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(test::waitForProcessEnd(grandchild));
  // Nothing holds the pipe any more: the reader ends without being cancelled.
  EXPECT_EQ(test::readAll(*child.out), "");
}

TEST(Process, TerminateOnlyEndsTheChildItself) {
  LaunchOptions options;
  options.containTree = true;
  Child child = startScript("sleep 30 & echo $!; wait", options);
  ASSERT_TRUE(child.process);
  const long grandchild = std::stol(test::readLine(*child.out));
  ASSERT_TRUE(child.process->terminate(1).ok());
  EXPECT_EQ(child.process->wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(test::processAlive(grandchild));
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  EXPECT_TRUE(test::waitForProcessEnd(grandchild));
}

TEST(Process, TerminateAfterTheEndSaysTheProcessHasFinished) {
  // Once waited for ...
  Child waited = startScript("exit 0");
  ASSERT_TRUE(waited.process);
  EXPECT_EQ(waited.process->wait().value(), 0);
  EXPECT_EQ(waited.process->terminate(1).message(), "process already finished");
  EXPECT_EQ(waited.process->terminateTree().message(), "process already finished");

  // ... and when it has ended but nobody has waited for it yet.
  LaunchOptions options;
  options.containTree = true;
  Child ended = startScript("exit 0", options);
  ASSERT_TRUE(ended.process);
  ASSERT_TRUE(test::waitForProcessEnd(ended.process->pid()));
  EXPECT_EQ(ended.process->terminate(1).message(), "process already finished");
  EXPECT_EQ(ended.process->terminateTree().message(), "process already finished");
  EXPECT_EQ(ended.process->wait().value(), 0) << "the status is still there to collect";
}

TEST(Process, WaitRacesTerminate) {
  // One thread waits while another ends the child; the child may also end by itself at any
  // moment. Either the signal lands or it is refused as finished; never an error of kill().
  for (int round = 0; round < 20; ++round) {
    LaunchOptions options;
    options.containTree = round % 2 == 0;
    Child child = startScript(round % 4 < 2 ? "exec sleep 30" : "exit 0", options);
    ASSERT_TRUE(child.process);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      Result<int> status = child.process->wait();
      EXPECT_TRUE(status.ok()) << status.message();
      waited = true;
    });
    while (!waited) {
      const Status s =
          round % 2 == 0 ? child.process->terminateTree() : child.process->terminate(1);
      if (!s.ok()) {
        EXPECT_EQ(s.message(), "process already finished");
        break;
      }
    }
    waiter.join();
  }
}

TEST(Process, RunToolSearchesOnlyAbsolutePathEntries) {
  TempDir dir;
  test::writeTextFile(dir.file("kb-tool"), "#!/bin/sh\nexit \"$1\"\n", 0755);
  {
    ScopedEnv path("PATH", "/nonexistent:" + dir.path());
    EXPECT_EQ(runTool("kb-tool", {"5"}).value(), 5);
    EXPECT_EQ(runTool("kb-tool", {"0"}).value(), 0);
  }
  {
    // Entries that name the working directory are never searched.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ScopedEnv path("PATH", ".::/nonexistent");
    Result<int> found = runTool("kb-tool", {"0"});
    std::filesystem::current_path(previous);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.message(), "tool not found: kb-tool");
  }
  Result<int> missing = runTool("kb-no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "tool not found: kb-no-such-tool");
  EXPECT_EQ(runTool("sh", {"-c", "exit 7"}).value(), 7);
}

TEST(Process, StartDetachedLeavesNoChildAndRunsInItsOwnSession) {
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

TEST(Process, StartDetachedReportsWhyItCouldNotStart) {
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
