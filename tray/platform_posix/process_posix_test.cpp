// What only the POSIX backend promises of processes (the shared promises: platform/process_test.cpp
// and pipes_test.cpp): signal deaths, process groups, descriptors, errno texts and sessions. Also
// the facts about other processes that the contract tests ask of each backend.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/platform/contract_test_support.h"
#include "support/platform_posix/posix_test_support.h"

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

// Started with KB_TEST_HOLDER=<script> in its environment, this test program is a stand-in for
// the tray: before main() it starts `/bin/sh -c <script>` with its tree contained, keeps the
// Process object and sleeps until it is killed. A test ends it in the ways the tray can end.
constexpr char kHolderVariable[] = "KB_TEST_HOLDER";

const bool kStartedAsHolder = [] {
  const char* script = std::getenv(kHolderVariable);
  if (script == nullptr) return false;
  const rlimit noCore{0, 0};  // a crash of the holder leaves no core file
  ::setrlimit(RLIMIT_CORE, &noCore);
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.args = {"-c", script};
  options.containTree = true;
  Result<std::unique_ptr<Process>> server = launchProcess(options);
  if (!server) std::_Exit(2);
  (void)(*server)->wait();
  for (;;) ::pause();
}();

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

// ---- Descendants that leave the server's process group or session ----

// A server whose descendants try to get away: one in a session of its own, one in a session of
// its own whose parent has gone (a double-forked daemon), one whose parent has gone but that stays
// in the group. Each process, the server first, appends its id to the file $KB_TEST_PIDS.
constexpr char kEscapingServer[] =
    "echo $$ >> \"$KB_TEST_PIDS\"\n"
    "setsid sh -c 'echo $$ >> \"$KB_TEST_PIDS\"; exec sleep 300' &\n"
    "( setsid sh -c 'echo $$ >> \"$KB_TEST_PIDS\"; exec sleep 300' & )\n"
    "( sh -c 'echo $$ >> \"$KB_TEST_PIDS\"; exec sleep 300' & )\n"
    "exec sleep 300\n";
constexpr std::size_t kEscapingProcesses = 4;

std::vector<pid_t> pidsIn(const std::string& path) {
  std::istringstream in(test::readTextFile(path));
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Waits until the escaping server's processes have all written their ids; gives them.
std::vector<pid_t> escapedProcesses(const std::string& path) {
  std::vector<pid_t> pids;
  const bool written = test::waitFor(
      [&] {
        pids = pidsIn(path);
        return pids.size() == kEscapingProcesses;
      },
      test::kPatience);
  EXPECT_TRUE(written) << "the server's processes wrote " << pids.size() << " ids";
  return pids;
}

// Field `index` (counting from 1, as proc(5) does) of /proc/PID/stat; -1 when it has gone.
long statField(pid_t pid, int index) {
  const std::string text = test::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index; ++i) fields >> field;
  return field.empty() ? -1 : std::stol(field);
}

// Whether `root` is an ancestor of the process.
bool descendsFrom(pid_t pid, pid_t root) {
  for (long p = statField(pid, 4); p > 1; p = statField(static_cast<pid_t>(p), 4)) {
    if (p == root) return true;
  }
  return false;
}

// The live descendants of `root` that are none of `known`: the program's own helpers that hold
// the server's tree, whatever their number, ordered by process id.
std::vector<pid_t> helpersOf(pid_t root, const std::vector<pid_t>& known) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
    if (descendsFrom(pid, root) && test::processRunning(pid)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Checks that every process of the list ends; kills what is left, so no test leaves any behind.
void expectAllEnd(const std::vector<pid_t>& pids, const std::string& how) {
  for (const pid_t pid : pids) {
    EXPECT_TRUE(test::waitForProcessEnd(pid)) << "process " << pid << " outlived " << how;
    ::kill(pid, SIGKILL);
  }
}

TEST(ProcessPosix, TheWholeTreeEndsEvenWhatLeftTheGroupOrSession) {
  // Ended from within the program: terminateTree(), or the Process object going away; or a
  // process that holds the tree for the program (the child's parent, or the one above it) is
  // killed while the program goes on, and the rest still ends.
  enum class Way { terminateTree, release, killParent, killGrandparent };
  const struct {
    Way way;
    const char* name;
  } ways[] = {
      {Way::terminateTree, "terminateTree()"},
      {Way::release, "the Process object"},
      {Way::killParent, "the child's parent killed"},
      {Way::killGrandparent, "the child's grandparent killed, then the Process object"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    TempDir dir;
    ScopedEnv pidsFile("KB_TEST_PIDS", dir.file("pids"));
    LaunchOptions options;
    options.containTree = true;
    test::Child child = startScript(kEscapingServer, options);
    ASSERT_TRUE(child.process);
    const std::vector<pid_t> pids = escapedProcesses(dir.file("pids"));
    ASSERT_EQ(pids.size(), kEscapingProcesses);
    EXPECT_EQ(pids[0], child.process->pid());
    EXPECT_EQ(std::count_if(pids.begin(), pids.end(),
                            [&](pid_t p) { return ::getsid(p) != ::getsid(pids[0]); }),
              2)
        << "two of the descendants left the server's session";
    const pid_t parent = static_cast<pid_t>(statField(pids[0], 4));
    const pid_t grandparent = static_cast<pid_t>(statField(parent, 4));
    switch (w.way) {
      case Way::terminateTree:
        ASSERT_TRUE(child.process->terminateTree().ok());
        EXPECT_EQ(test::statusOf(*child.process), 128 + SIGKILL);
        break;
      case Way::release:
        child.process.reset();
        break;
      case Way::killParent:
        ASSERT_NE(parent, ::getpid()) << "nothing stands between the program and the child";
        ASSERT_EQ(::kill(parent, SIGKILL), 0);
        EXPECT_EQ(test::statusOf(*child.process), 128 + SIGKILL);
        break;
      case Way::killGrandparent:
        ASSERT_NE(grandparent, ::getpid()) << "no second process holds the tree";
        ASSERT_EQ(::kill(grandparent, SIGKILL), 0);
        ASSERT_TRUE(test::waitForProcessEnd(grandparent));
        child.process.reset();
        break;
    }
    expectAllEnd(pids, w.name);
  }
}

// Starts a holder with the escaping server, ends it in one way and checks that nothing of the
// server's tree is left; gives the number of helper processes that held the tree. `helperToKill`
// (an index among them) is killed before the program, unless it is -1.
std::size_t endHolder(int signal, int helperToKill) {
  TempDir dir;
  ScopedEnv pidsFile("KB_TEST_PIDS", dir.file("pids"));
  ScopedEnv holderScript(kHolderVariable, kEscapingServer);
  LaunchOptions options;
  options.executable = test::selfPath();
  Result<std::unique_ptr<Process>> holder = launchProcess(options);
  EXPECT_TRUE(holder.ok()) << holder.message();
  if (!holder) return 0;
  const std::vector<pid_t> pids = escapedProcesses(dir.file("pids"));
  const pid_t holderPid = static_cast<pid_t>((*holder)->pid());
  const std::vector<pid_t> helpers = helpersOf(holderPid, pids);
  if (helperToKill >= 0 && static_cast<std::size_t>(helperToKill) < helpers.size()) {
    const pid_t helper = helpers[static_cast<std::size_t>(helperToKill)];
    EXPECT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_TRUE(test::waitForProcessEnd(helper));
  }
  EXPECT_EQ(::kill(holderPid, signal), 0);
  // A sanitizer's own handler may turn the crash into a plain exit with an error status.
  const int status = test::statusOf(**holder);
  if (signal == SIGKILL) {
    EXPECT_EQ(status, 128 + SIGKILL);
  } else {
    EXPECT_NE(status, 0);
  }
  expectAllEnd(pids, "the program");
  expectAllEnd(helpers, "the program (the helpers themselves)");
  return helpers.size();
}

TEST(ProcessPosix, TheWholeTreeEndsWithTheProgramHoweverBothEnd) {
  // The program (a holder standing in for it) is killed or crashes ...
  std::size_t helpers = 0;
  for (const int signal : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL of the program" : "a crash of the program");
    helpers = endHolder(signal, -1);
  }
  EXPECT_GE(helpers, 1u) << "nothing holds the server's tree";
  // ... or first one of the helper processes that hold the tree is killed, then the program.
  for (std::size_t i = 0; i < helpers; ++i) {
    SCOPED_TRACE("SIGKILL of helper " + std::to_string(i) + ", then of the program");
    endHolder(SIGKILL, static_cast<int>(i));
  }
}

}  // namespace
}  // namespace kb::platform
