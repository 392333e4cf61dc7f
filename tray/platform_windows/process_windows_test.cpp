// What only the Win32 backend promises of processes (the shared promises: platform/process_test.cpp
// and pipes_test.cpp): exit codes past a byte, the environment block, the handle list, command-line
// quoting, job objects and taskkill. Also the facts about other processes that the contract tests
// ask of each backend.
#include <windows.h>
// After windows.h, which defines its types.
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "fixtures/lib/test_util.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/process_windows_internal.h"
#include "platform_windows/util_windows.h"
#include "support/platform/contract_test_support.h"

namespace kb::test {

std::vector<std::string> mainArguments() {
  // The C runtime's own argv, in the ANSI code page: what main() receives.
  return std::vector<std::string>(__argv, __argv + __argc);
}

bool processRunning(std::int64_t pid) {
  win::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return process.valid() && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool waitForProcessEnd(std::int64_t pid) {
  win::ScopedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // already gone
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(kPatience.count())) ==
         WAIT_OBJECT_0;
}

void killProcess(std::int64_t pid) {
  win::ScopedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process.valid()) ::TerminateProcess(process.get(), 1);
}

}  // namespace kb::test

namespace kb::platform {
namespace {

// Started with KB_TEST_ESCAPING=detached or =breakaway in its environment, this test program
// starts a copy of itself in "sleep" mode that tries to leave its tree (detached: a new process
// group and no console; breakaway: out of the job), writes the copy's process id and a line feed
// (or "refused: " and the error when the system would not start it), then sleeps for a minute.
constexpr char kEscapingVariable[] = "KB_TEST_ESCAPING";

const bool kStartedAsEscaping = [] {
  const std::optional<std::string> how = getEnv(kEscapingVariable);
  if (!how) return false;
  ::SetEnvironmentVariableW(L"KB_TEST_ESCAPING", nullptr);
  ::SetEnvironmentVariableW(L"KB_TEST_CHILD", L"sleep");
  const DWORD flags = *how == "detached" ? CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS
                                         : CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW;
  std::wstring commandLine = win::wide(windowsCommandLine(test::selfPath(), {})).value();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                       nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    writeStandardOutput(std::to_string(pi.dwProcessId) + "\n");
  } else {
    writeStandardOutput("refused: " + win::systemMessage(::GetLastError()) + "\n");
  }
  ::Sleep(60000);
  std::_Exit(0);
}();

using test::childOptions;
using test::kChildVariable;
using test::ScopedEnv;
using test::statusOf;
using test::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---- Launching ----

TEST(ProcessWindows, ExitCodesPastAByteAndTheCodeOfTerminate) {
  Result<std::unique_ptr<Process>> exited = launchProcess(childOptions("exit", {"70000"}));
  ASSERT_TRUE(exited.ok()) << exited.message();
  EXPECT_EQ(statusOf(**exited), 70000);

  Result<std::unique_ptr<Process>> ended = launchProcess(childOptions("sleep"));
  ASSERT_TRUE(ended.ok()) << ended.message();
  ASSERT_TRUE((*ended)->terminate(42).ok());
  EXPECT_EQ(statusOf(**ended), 42);
}

TEST(ProcessWindows, TheSystemAddsOnlyWinesEntriesToAnEnvironment) {
  // Wine's loader appends a few entries of its own to every new process (WINE*, SystemDrive,
  // SystemRoot); Windows adds nothing.
  LaunchOptions options = childOptions("env");
  options.environment = std::vector<std::string>{std::string(kChildVariable) + "=env"};
  const test::Outcome outcome = test::runToEnd(options);
  EXPECT_EQ(outcome.status, 0);
  std::size_t start = outcome.out.find('\n');
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(outcome.out.substr(0, start), std::string(kChildVariable) + "=env");
  for (std::size_t end; (end = outcome.out.find('\n', ++start)) != std::string::npos; start = end) {
    const std::string entry = outcome.out.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find('='));
    EXPECT_TRUE(name.rfind("WINE", 0) == 0 || name == "SystemDrive" || name == "SystemRoot")
        << "unexpected entry " << entry;
  }
}

TEST(ProcessWindows, RejectsAnEnvironmentEntryThatWouldCutTheBlock) {
  LaunchOptions options = childOptions("exit", {"0"});
  options.environment->push_back("");
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  ASSERT_FALSE(process.ok());
  EXPECT_THAT(process.message(), HasSubstr("invalid environment entry"));
}

// Whether a process other than this one holds a writing end of the pipe.
bool pipeHasAWriter(HANDLE readEnd) {
  DWORD available = 0;
  if (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) return true;
  return ::GetLastError() != ERROR_BROKEN_PIPE;
}

TEST(ProcessWindows, OnlyTheStandardHandlesAreInherited) {
  // An inheritable pipe of this process whose writing end a child could only get by inheriting
  // it; once this process closes its own, the pipe breaks unless a child holds one.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto makePipe = [&sa](win::ScopedHandle& readEnd, win::ScopedHandle& writeEnd) {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(::CreatePipe(&r, &w, &sa, 0));
    readEnd.reset(r);
    writeEnd.reset(w);
  };

  // Control: a plain CreateProcess that inherits every inheritable handle keeps the pipe whole,
  // so the check below can see a leak.
  win::ScopedHandle readEnd, writeEnd;
  ASSERT_NO_FATAL_FAILURE(makePipe(readEnd, writeEnd));
  std::wstring commandLine = win::wide(windowsCommandLine(test::selfPath(), {})).value();
  win::ScopedHandle control;
  {
    ScopedEnv mode(kChildVariable, "sleep");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    win::ScopedHandle thread(pi.hThread);
    control.reset(pi.hProcess);
  }
  writeEnd.reset();
  EXPECT_TRUE(pipeHasAWriter(readEnd.get())) << "the control child inherited nothing";
  ::TerminateProcess(control.get(), 1);
  EXPECT_EQ(::WaitForSingleObject(control.get(), 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(pipeHasAWriter(readEnd.get()));

  ASSERT_NO_FATAL_FAILURE(makePipe(readEnd, writeEnd));
  Result<std::unique_ptr<Process>> process = launchProcess(childOptions("sleep"));
  ASSERT_TRUE(process.ok()) << process.message();
  writeEnd.reset();
  EXPECT_FALSE(pipeHasAWriter(readEnd.get())) << "the child inherited a handle";
  EXPECT_TRUE((*process)->terminate(1).ok());
  EXPECT_EQ(statusOf(**process), 1);
}

TEST(ProcessWindows, ArgumentsRoundTripThroughTheCommandLine) {
  const std::vector<std::string> args = {
      "plain",           "",           "two words",     "tab\there",
      "say \"hi\"",      "trailing\\", "trail space\\", "\\\\server\\share\\",
      "ends in quote\"", "\\\"",       "\\\\\"x",       "gr\xC3\xBC\xC3\x9F",
  };
  const std::string program = "C:\\Program Files\\Kestrelbay\\tool.exe";
  // The system's own parser. (A real child: Process.ArgumentsReachTheChildExactly.)
  int argc = 0;
  std::wstring line = win::wide(windowsCommandLine(program, args)).value();
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  win::ScopedLocalMemory argvMemory(argv);
  std::vector<std::string> parsed;
  for (int i = 0; i < argc; ++i) parsed.push_back(win::narrow(argv[i]));
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), program);
  EXPECT_THAT(std::vector<std::string>(parsed.begin() + 1, parsed.end()), ElementsAreArray(args));
}

// ---- Jobs and taskkill ----

// AssignProcessToJobObject refusing, as the system does.
BOOL WINAPI refuseJob(HANDLE, HANDLE) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// launchProcess on a system where this program already runs in a job that allows no other:
// Windows 7 (any job), later versions (a job with UI limits). Wine 8 nests a job inside any
// other, UI limits or not, so the refusal can't be made for real there.
Result<std::unique_ptr<Process>> launchWithJobsRefused(const LaunchOptions& options) {
  return launchProcessWith(options, &refuseJob);
}

TEST(ProcessWindows, AChildThatCantJoinAJobRunsWithoutOne) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "job refused" : "job allowed");
    LaunchOptions options = childOptions("tree");
    options.containTree = true;
    test::Child child =
        test::startChild(options, refused ? &launchWithJobsRefused : &launchProcess);
    ASSERT_TRUE(child.process);
    Process& process = *child.process;
    EXPECT_EQ(process.treeContained(), !refused);
    // The child runs (it was resumed): it writes the id of the process it started.
    const std::string line = test::readLine(*child.out);
    const std::optional<std::int64_t> grandchildPid = parseInt64(line);
    ASSERT_TRUE(grandchildPid.has_value()) << "child wrote: " << line;
    win::ScopedHandle grandchild(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*grandchildPid)));
    ASSERT_TRUE(grandchild.valid());

    // The tool first; where it can't end the tree (Wine's taskkill refuses /T), the job, or
    // without one the child alone.
    const Status ended = process.terminateTree();
    EXPECT_TRUE(ended.ok()) << ended.message();
    EXPECT_EQ(statusOf(process), 1);
    if (!refused) {
      EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 30000), WAIT_OBJECT_0);
    }
    ::TerminateProcess(grandchild.get(), 0);  // what the child alone left behind
    EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 30000), WAIT_OBJECT_0);
  }
}

TEST(ProcessWindows, WithoutTheToolTerminateTreeEndsTheChildItself) {
  TempDir emptyDir;
  Result<std::unique_ptr<Process>> process = launchProcess(childOptions("sleep"));
  ASSERT_TRUE(process.ok()) << process.message();
  {
    ScopedEnv path("PATH", emptyDir.path());  // no taskkill to be found
    const Status ended = (*process)->terminateTree();
    EXPECT_TRUE(ended.ok()) << ended.message();
  }
  EXPECT_EQ(statusOf(**process), 1);
}

TEST(ProcessWindows, ADescendantThatLeavesTheTreeEndsWithIt) {
  // A process the child starts detached, or asking to break away from the job, still ends with
  // the tree: by terminateTree(), or when the Process object (and with it the job) goes away.
  for (const std::string how : {"detached", "breakaway"}) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(how + (release ? ", the Process object goes" : ", terminateTree()"));
      LaunchOptions options;
      options.executable = test::selfPath();
      options.containTree = true;
      options.environment = std::vector<std::string>{};
      for (const std::string& entry : environmentEntries()) {
        if (!equalsIgnoreCase(entry.substr(0, entry.find('=')), kChildVariable)) {
          options.environment->push_back(entry);
        }
      }
      options.environment->push_back(std::string(kEscapingVariable) + "=" + how);
      test::Child child = test::startChild(options);
      ASSERT_TRUE(child.process);
      ASSERT_TRUE(child.process->treeContained());
      const std::string line = test::readLine(*child.out);
      if (line.rfind("refused: ", 0) == 0) {
        // The job allows no breakaway: nothing got away.
        EXPECT_EQ(how, "breakaway") << line;
        EXPECT_TRUE(child.process->terminateTree().ok());
        EXPECT_NE(statusOf(*child.process), 0);
        continue;
      }
      const std::optional<std::int64_t> pid = parseInt64(line);
      ASSERT_TRUE(pid.has_value()) << "the child wrote: " << line;
      win::ScopedHandle escaped(
          ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*pid)));
      ASSERT_TRUE(escaped.valid());
      ASSERT_EQ(::WaitForSingleObject(escaped.get(), 0), WAIT_TIMEOUT);
      if (release) {
        child.process.reset();
      } else {
        EXPECT_TRUE(child.process->terminateTree().ok());
        EXPECT_NE(statusOf(*child.process), 0);
      }
      EXPECT_EQ(::WaitForSingleObject(escaped.get(), 30000), WAIT_OBJECT_0)
          << "the " << how << " process outlived its tree";
      ::TerminateProcess(escaped.get(), 1);  // what a failure would leave behind
    }
  }
}

// ---- System tools ----

TEST(ProcessWindows, RunToolTakesQuotedSearchPathEntriesAndAddsExe) {
  TempDir dir;
  ASSERT_TRUE(test::copyThisProgram(dir.file("kbtesttool.exe")));
  ScopedEnv mode(kChildVariable, "exit");
  ScopedEnv path("PATH", "C:\\kb-missing-dir;\"" + dir.path() + "\"");
  for (const char* name : {"kbtesttool", "kbtesttool.exe", "KBTESTTOOL"}) {
    const Result<int> status = runTool(name, {"7"});
    ASSERT_TRUE(status.ok()) << name << ": " << status.message();
    EXPECT_EQ(*status, 7) << name;
  }
}

}  // namespace
}  // namespace kb::platform
