// The contract of platform/process.h that every backend passes: written against the headers only
// and compiled into each backend's test program. The children are this test program itself
// (tests/support/platform/contract_test_support.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "fixtures/lib/status_matchers.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/platform/contract_test_support.h"

namespace kb::platform {
namespace {

using test::childOptions;
using test::FailsWith;
using test::kChildVariable;
using test::Outcome;
using test::runToEnd;
using test::ScopedEnv;
using test::statusOf;
using test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr char kFinished[] = "process already finished";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A child in "tree" mode, its tree held together, and the id of the sleeping grandchild it
// started.
struct Tree {
  test::Child child;
  std::int64_t grandchild = 0;
};

Tree startTree() {
  Tree tree;
  LaunchOptions options = childOptions("tree");
  options.containTree = true;
  tree.child = test::startChild(options);
  if (!tree.child.process) return tree;
  const std::string line = test::readLine(*tree.child.out);
  tree.grandchild = parseInt64(line).value_or(0);
  EXPECT_GT(tree.grandchild, 0) << "the child wrote: " << line;
  return tree;
}

// ---- Starting ----

TEST(Process, ExitStatusReachesEveryWait) {
  for (int code : {0, 3, 255}) {
    Result<std::unique_ptr<Process>> process =
        launchProcess(childOptions("exit", {std::to_string(code)}));
    ASSERT_TRUE(process.ok()) << process.message();
    EXPECT_GT((*process)->pid(), 0);
    EXPECT_FALSE((*process)->treeContained()) << "containTree was not asked for";
    EXPECT_EQ(statusOf(**process), code);
    EXPECT_EQ(statusOf(**process), code) << "a second wait gives the same status";
  }
}

// What this program writes into the pipe, more than a pipe holds, is what the child reads, to
// the end that closing the pipe makes. A pipe goes to one child only, and once the child has
// gone a write fails instead of ending this program.
TEST(Process, StandardInputComesFromItsPipe) {
  Result<StdinPipe> in = createStdinPipe();
  ASSERT_TRUE(in.ok()) << in.message();
  LaunchOptions options = childOptions("stdin");
  options.stdinPipe = in->reader.get();
  test::Child child = test::startChild(options);
  ASSERT_TRUE(child.process);
  // Lines of text without CR: a child's C library may read its standard input as text.
  std::string sent;
  for (int i = 0; sent.size() < 300 * 1024; ++i) sent += "line " + std::to_string(i) + "\n";
  sent += "last line, unended";
  ASSERT_TRUE(in->writer->write(sent).ok());
  in->writer->close();
  const std::optional<std::string> echoed = test::readAllWithin(*child.out);
  ASSERT_TRUE(echoed.has_value()) << "standard output did not end";
  EXPECT_EQ(echoed->size(), sent.size());
  EXPECT_TRUE(*echoed == sent) << "the child read other bytes than were written";
  EXPECT_EQ(statusOf(*child.process), 0);

  const Result<std::unique_ptr<Process>> again = launchProcess(options);
  ASSERT_FALSE(again.ok()) << "the reading end was given to a second child";

  Result<StdinPipe> unread = createStdinPipe();
  ASSERT_TRUE(unread.ok()) << unread.message();
  LaunchOptions exits = childOptions("exit", {"0"});
  exits.stdinPipe = unread->reader.get();
  Result<std::unique_ptr<Process>> gone = launchProcess(exits);
  ASSERT_TRUE(gone.ok()) << gone.message();
  EXPECT_EQ(statusOf(**gone), 0);
  EXPECT_FALSE(unread->writer->write(test::bulkBytes(1024 * 1024)).ok())
      << "a write with no reader left succeeded";
}

TEST(Process, OutputAndErrorArriveOnTheirOwnPipes) {
  const Outcome outcome =
      runToEnd(childOptions("output", {"to stdout\r\nline 2\n", "to stderr\n"}));
  EXPECT_EQ(outcome.out, "to stdout\r\nline 2\n");
  EXPECT_EQ(outcome.err, "to stderr\n");
  EXPECT_EQ(outcome.status, 0);
}

TEST(Process, AnExplicitEnvironmentIsAllTheChildSees) {
  ScopedEnv inherited("KB_CONTRACT_INHERITED", "from the parent");
  const std::string mode = std::string(kChildVariable) + "=env";
  // What the system itself adds to a new process whatever it is given (Wine's loader adds a few
  // entries; Windows and POSIX systems add nothing).
  LaunchOptions bare = childOptions("env");
  bare.environment = std::vector<std::string>{mode};
  std::vector<std::string> added = linesOf(runToEnd(bare).out);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.front(), mode);
  added.erase(added.begin());
  for (const std::string& entry : added) {
    EXPECT_FALSE(equalsIgnoreCase(entry.substr(0, entry.find('=')), "KB_CONTRACT_INHERITED"))
        << "a variable of the parent reached the child";
  }

  // Exactly the given entries in their order (names differing only in case included), then what
  // the system adds.
  const std::vector<std::string> given = {
      mode,
      "Zeta=last letter",
      "alpha=lower",
      "ALPHA=upper",
      "EMPTY=",
      "KB_EQUALS=a=b = c",
      "UNICODE=gr\xC3\xBC\xC3\x9F",
  };
  LaunchOptions options = childOptions("env");
  options.environment = given;
  std::vector<std::string> expected = given;
  expected.insert(expected.end(), added.begin(), added.end());
  const Outcome outcome = runToEnd(options);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(linesOf(outcome.out), ElementsAreArray(expected));

  // Without an explicit environment the child gets this process's own.
  ScopedEnv childMode(kChildVariable, "env");
  LaunchOptions inheriting;
  inheriting.executable = test::selfPath();
  EXPECT_THAT(linesOf(runToEnd(inheriting).out), Contains("KB_CONTRACT_INHERITED=from the parent"));
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("marker"), "here").ok());
  LaunchOptions options = childOptions("cwd");
  options.workingDirectory = dir.path();
  const Outcome outcome = runToEnd(options);
  EXPECT_EQ(outcome.status, 0);
  // The child may spell the directory otherwise (a resolved link, another case), but it is this
  // one.
  EXPECT_TRUE(isAbsolutePath(outcome.out, pathStyle())) << outcome.out;
  EXPECT_TRUE(test::sameFile(outcome.out, dir.path())) << outcome.out << " vs " << dir.path();
  const Result<std::string> marker = readFile(joinPath({outcome.out, "marker"}, pathStyle()));
  EXPECT_TRUE(marker.ok()) << marker.message();

  options.workingDirectory = dir.file("missing");
  const Result<std::unique_ptr<Process>> missing = launchProcess(options);
  EXPECT_FALSE(missing.ok()) << "a child started in a directory that does not exist";
}

TEST(Process, ArgumentsReachTheChildExactly) {
  // The child reads them through commandLineArguments(), as the program does.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "trailing\\",
      "trail space\\",
      "\\\\server\\share\\",
      "ends in quote\"",
      "\\\"",
      "\\\\\"x",
      "*",
      "$HOME %PATH% a;b&c|d",
      "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC",
  };
  const Outcome outcome = runToEnd(childOptions("args", args));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(test::nulFields(outcome.out), ElementsAreArray(args));
}

TEST(Process, AProgramThatCantBeStartedIsNamedInTheError) {
  TempDir dir;
  Result<Pipe> out = createPipe();
  ASSERT_TRUE(out.ok()) << out.message();
  LaunchOptions options;
  options.executable = dir.file("kb-no-such-program" + test::programSuffix());
  options.stdoutPipe = out->writer.get();
  const Result<std::unique_ptr<Process>> process = launchProcess(options);
  ASSERT_FALSE(process.ok());
  EXPECT_THAT(process.message(), HasSubstr(options.executable));
}

TEST(Process, AChildGetsNoPipeButItsOwn) {
  // A pipe that exists while a child starts does not reach that child: once the pipe's own
  // writer has ended, its reader sees the end although the other child still runs.
  Result<Pipe> later = createPipe();
  ASSERT_TRUE(later.ok()) << later.message();
  LaunchOptions sleeperOptions = childOptions("sleep");
  sleeperOptions.containTree = true;
  test::Child sleeper = test::startChild(sleeperOptions);
  ASSERT_TRUE(sleeper.process);

  LaunchOptions writerOptions = childOptions("output", {"done", ""});
  writerOptions.stdoutPipe = later->writer.get();
  Result<std::unique_ptr<Process>> writer = launchProcess(writerOptions);
  ASSERT_TRUE(writer.ok()) << writer.message();
  EXPECT_EQ(test::readAllWithin(*later->reader), std::optional<std::string>("done"))
      << "the sleeping child holds the pipe of another";
  EXPECT_EQ(statusOf(**writer), 0);
  EXPECT_TRUE(test::processRunning(sleeper.process->pid()));

  EXPECT_TRUE(sleeper.process->terminateTree().ok());
  EXPECT_NE(statusOf(*sleeper.process), 0);
  EXPECT_EQ(test::readAllWithin(*sleeper.out), std::optional<std::string>(""));
}

// ---- Ending ----

TEST(Process, TerminateTreeEndsTheChildAndWhatItStarted) {
  Tree tree = startTree();
  ASSERT_TRUE(tree.child.process);
  ASSERT_GT(tree.grandchild, 0);
  Process& process = *tree.child.process;
  EXPECT_TRUE(process.treeContained());
  ASSERT_TRUE(test::processRunning(tree.grandchild));

  // Waited for on another thread, as the supervisor does, while the tree is ended here.
  Result<int> status = Status::Error("not waited for");
  std::thread waiter([&] { status = process.wait(); });
  const Status ended = process.terminateTree();
  waiter.join();
  EXPECT_TRUE(ended.ok()) << ended.message();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(test::waitForProcessEnd(tree.grandchild));
  // Nothing holds the pipe any more: its reader ends without being cancelled.
  EXPECT_EQ(test::readAllWithin(*tree.child.out), std::optional<std::string>(""));
}

TEST(Process, TerminateEndsOnlyTheChildItself) {
  Tree tree = startTree();
  ASSERT_TRUE(tree.child.process);
  ASSERT_GT(tree.grandchild, 0);
  const Status ended = tree.child.process->terminate(1);
  EXPECT_TRUE(ended.ok()) << ended.message();
  EXPECT_NE(statusOf(*tree.child.process), 0);
  EXPECT_TRUE(test::processRunning(tree.grandchild));
  test::killProcess(tree.grandchild);
  EXPECT_TRUE(test::waitForProcessEnd(tree.grandchild));
}

TEST(Process, ReleasingAContainedProcessEndsItsTree) {
  // The Process object going away (the program's end included) ends what is left of the tree,
  // whether or not the child itself still runs.
  for (bool childEnded : {false, true}) {
    SCOPED_TRACE(childEnded ? "the child ended first" : "the child still runs");
    Tree tree = startTree();
    ASSERT_TRUE(tree.child.process);
    ASSERT_GT(tree.grandchild, 0);
    if (childEnded) {
      ASSERT_TRUE(tree.child.process->terminate(1).ok());
      EXPECT_NE(statusOf(*tree.child.process), 0);
      EXPECT_TRUE(test::processRunning(tree.grandchild));
    }
    tree.child.process.reset();
    EXPECT_TRUE(test::waitForProcessEnd(tree.grandchild));
    EXPECT_EQ(test::readAllWithin(*tree.child.out), std::optional<std::string>(""));
  }
}

TEST(Process, EndingAFinishedProcessSaysSo) {
  for (bool containTree : {false, true}) {
    SCOPED_TRACE(containTree ? "tree contained" : "child alone");
    LaunchOptions options = childOptions("exit", {"0"});
    options.containTree = containTree;

    // Once waited for ...
    Result<std::unique_ptr<Process>> waited = launchProcess(options);
    ASSERT_TRUE(waited.ok()) << waited.message();
    EXPECT_EQ(statusOf(**waited), 0);
    EXPECT_THAT((*waited)->terminate(1), FailsWith(StatusCode::failed_precondition, kFinished));
    EXPECT_THAT((*waited)->terminateTree(), FailsWith(StatusCode::failed_precondition, kFinished));

    // ... and when it has ended but nobody has waited for it yet.
    Result<std::unique_ptr<Process>> ended = launchProcess(options);
    ASSERT_TRUE(ended.ok()) << ended.message();
    ASSERT_TRUE(test::waitForProcessEnd((*ended)->pid()));
    EXPECT_THAT((*ended)->terminate(1), FailsWith(StatusCode::failed_precondition, kFinished));
    EXPECT_THAT((*ended)->terminateTree(), FailsWith(StatusCode::failed_precondition, kFinished));
    EXPECT_EQ(statusOf(**ended), 0) << "the status is still there to collect";
  }
}

TEST(Process, WaitRacesTerminate) {
  // One thread waits while another ends the child; the child may also end by itself at any
  // moment. Either the end is brought about or it is refused as finished; never another error.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LaunchOptions options = round % 4 < 2 ? childOptions("sleep") : childOptions("exit", {"0"});
    options.containTree = round % 2 == 0;
    Result<std::unique_ptr<Process>> launched = launchProcess(options);
    ASSERT_TRUE(launched.ok()) << launched.message();
    Process& process = **launched;
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      const Result<int> status = process.wait();
      EXPECT_TRUE(status.ok()) << status.message();
      waited = true;
    });
    while (!waited) {
      const Status s = round % 2 == 0 ? process.terminateTree() : process.terminate(1);
      if (!s.ok()) {
        EXPECT_THAT(s, FailsWith(StatusCode::failed_precondition, kFinished));
        break;
      }
    }
    waiter.join();
  }
}

// ---- System tools and detached programs ----

TEST(Process, RunToolFindsToolsOnlyThroughAbsoluteSearchPathEntries) {
  TempDir dir;
  ASSERT_TRUE(test::copyThisProgram(dir.file("kbtesttool" + test::programSuffix())));
  const std::string sep = test::searchPathSeparator();
  ScopedEnv mode(kChildVariable, "exit");
  {
    ScopedEnv path("PATH", dir.file("missing") + sep + dir.path());
    for (int code : {7, 0}) {
      const Result<int> status = runTool("kbtesttool", {std::to_string(code)});
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(*status, code);
    }
  }
  {
    // Entries that stand for the working directory are never searched.
    test::ScopedWorkingDirectory cwd(dir.path());
    ScopedEnv path("PATH", "." + sep + sep + dir.file("missing"));
    const Result<int> found = runTool("kbtesttool", {"0"});
    ASSERT_FALSE(found.ok());
    EXPECT_THAT(found.message(), HasSubstr("kbtesttool"));
    EXPECT_EQ(found.code(), StatusCode::not_found);
  }
  const Result<int> missing = runTool("kb-no-such-tool", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr("kb-no-such-tool"));
  EXPECT_EQ(missing.code(), StatusCode::not_found);
}

TEST(Process, StartDetachedStartsTheProgramWithItsArguments) {
  TempDir dir;
  const std::string record = dir.file("record");
  {
    ScopedEnv mode(kChildVariable, "record");
    ScopedEnv where(test::kRecordVariable, record);
    const Status started = startDetached(test::selfPath(), {"one arg", "/SILENT", ""}, true);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  const std::vector<std::string> seen = test::waitForRecord(record);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(test::sameFile(seen[0], test::selfPath())) << seen[0];
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 1, seen.end()),
              ElementsAreArray({"one arg", "/SILENT", ""}));

  const std::string missing =
      joinPath({dir.path(), "kb missing dir", "setup"}, pathStyle()) + test::programSuffix();
  const Status failed = startDetached(missing, {"/SILENT"}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.message(), HasSubstr(missing));
}

}  // namespace
}  // namespace kb::platform
