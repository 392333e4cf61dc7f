#include <windows.h>
// After windows.h, which defines its types.
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "fixtures/lib/test_util.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/win_util.h"

namespace kb::win {
// From process_windows.cpp: how launchProcess places a new child in its job.
using JobAssigner = BOOL(WINAPI*)(HANDLE job, HANDLE process);
JobAssigner exchangeJobAssignerForTest(JobAssigner assigner);
}  // namespace kb::win

namespace kb::platform {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The test program doubles as the child process of these tests: when KB_TEST_CHILD is set in
// its environment, the global object below runs that behaviour before main() and ends the
// process. Behaviours (arguments after the program name):
//   exit CODE        exit with CODE
//   output OUT ERR   write OUT to standard output and ERR to standard error, exit 0
//   env              write each environment entry followed by a line feed
//   cwd              write the working directory
//   args             write each argument followed by the byte 0x01
//   signal HANDLE    SetEvent on the numeric handle value; exit 0 if that worked, else 1
//   set-event NAME   SetEvent on the named event, exit 0
//   tree             start this program again as "sleep", write its process id and a line
//                    feed, then sleep
//   sleep            sleep for a minute, then exit 0
constexpr char kChildVariable[] = "KB_TEST_CHILD";

void childWrite(DWORD which, std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

std::vector<std::string> childArguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

[[noreturn]] void runChild(const std::string& mode) {
  const std::vector<std::string> args = childArguments();
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  UINT code = 0;
  if (mode == "exit") {
    code = static_cast<UINT>(std::stoul(arg(0)));
  } else if (mode == "output") {
    childWrite(STD_OUTPUT_HANDLE, arg(0));
    childWrite(STD_ERROR_HANDLE, arg(1));
  } else if (mode == "env") {
    for (const std::string& entry : environmentEntries()) {
      childWrite(STD_OUTPUT_HANDLE, entry + "\n");
    }
  } else if (mode == "cwd") {
    childWrite(STD_OUTPUT_HANDLE, workingDirectory().value());
  } else if (mode == "args") {
    for (const std::string& a : args) childWrite(STD_OUTPUT_HANDLE, a + "\x01");
  } else if (mode == "record-command-line") {
    // The whole command line as the child split it, program name first, into a file.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string all;
    for (int i = 0; i < argc; ++i) all += win::narrow(argv[i]) + "\x01";
    ::LocalFree(argv);
    (void)writeFile(getEnv("KB_TEST_RECORD_FILE").value_or(""), all);
  } else if (mode == "signal") {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(arg(0))));
    code = ::SetEvent(h) ? 0 : 1;
  } else if (mode == "set-event") {
    HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win::wide(arg(0)).value().c_str());
    code = (h != nullptr && ::SetEvent(h)) ? 0 : 1;
  } else if (mode == "tree") {
    ::SetEnvironmentVariableW(L"KB_TEST_CHILD", L"sleep");
    LaunchOptions options;
    options.executable = executablePath().value();
    auto grandchild = launchProcess(options);
    if (!grandchild) ::ExitProcess(2);
    childWrite(STD_OUTPUT_HANDLE, std::to_string((*grandchild)->pid()) + "\n");
    ::Sleep(60000);
  } else if (mode == "sleep") {
    ::Sleep(60000);
  } else {
    code = 99;
  }
  ::ExitProcess(code);
}

const bool kIsChild = [] {
  auto mode = getEnv(kChildVariable);
  if (mode) runChild(*mode);
  return false;
}();

// ---- Helpers for the parent side ----

std::string selfPath() { return executablePath().value(); }

// The test program's environment with KB_TEST_CHILD set to the mode.
std::vector<std::string> childEnvironment(const std::string& mode) {
  std::vector<std::string> env;
  for (const std::string& e : environmentEntries()) {
    if (!equalsIgnoreCase(e.substr(0, e.find('=')), kChildVariable)) env.push_back(e);
  }
  env.push_back(std::string(kChildVariable) + "=" + mode);
  return env;
}

LaunchOptions childOptions(const std::string& mode, std::vector<std::string> args = {}) {
  LaunchOptions options;
  options.executable = selfPath();
  options.args = std::move(args);
  options.environment = childEnvironment(mode);
  return options;
}

std::string readAll(PipeReader& reader) {
  std::string out;
  char buffer[4096];
  while (std::size_t n = reader.read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

// Runs a child with its standard output on a pipe; gives the output and the exit status.
struct Outcome {
  std::string out;
  int exitCode = -1;
};
Outcome runChildCapturing(LaunchOptions options) {
  auto pipe = createPipe();
  EXPECT_TRUE(pipe.ok()) << pipe.message();
  if (!pipe) return {};
  options.stdoutPipe = pipe->writer.get();
  auto process = launchProcess(options);
  EXPECT_TRUE(process.ok()) << process.message();
  if (!process) return {};
  Outcome outcome;
  outcome.out = readAll(*pipe->reader);
  auto status = (*process)->wait();
  EXPECT_TRUE(status.ok()) << status.message();
  if (status) outcome.exitCode = *status;
  return outcome;
}

std::string freshTempDir(const std::string& name) {
  std::uint8_t nonce[6];
  EXPECT_TRUE(randomBytes(nonce, sizeof nonce).ok());
  std::string dir =
      joinPath({tempDirectory(), name + "-" + hexEncode(nonce, sizeof nonce)}, PathStyle::windows);
  EXPECT_TRUE(makeDirectories(dir).ok());
  return dir;
}

// ---- Launching ----

TEST(ProcessWindows, ExitStatusReachesWait) {
  for (int code : {0, 3, 255, 70000}) {
    auto process = launchProcess(childOptions("exit", {std::to_string(code)}));
    ASSERT_TRUE(process.ok()) << process.message();
    EXPECT_GT((*process)->pid(), 0);
    auto status = (*process)->wait();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(*status, code);
  }
}

TEST(ProcessWindows, StandardOutputAndErrorArriveOnSeparatePipes) {
  auto out = createPipe();
  auto err = createPipe();
  ASSERT_TRUE(out.ok() && err.ok());
  LaunchOptions options = childOptions("output", {"to stdout\r\nline 2\n", "to stderr\n"});
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();
  auto process = launchProcess(options);
  ASSERT_TRUE(process.ok()) << process.message();
  // Both pipes end once the child has exited: this program kept no copy of their writing ends.
  EXPECT_EQ(readAll(*out->reader), "to stdout\r\nline 2\n");
  EXPECT_EQ(readAll(*err->reader), "to stderr\n");
  EXPECT_EQ((*process)->wait().value(), 0);
}

TEST(ProcessWindows, EnvironmentIsGivenExactlyAndInOrder) {
  const std::vector<std::string> env = {
      std::string(kChildVariable) + "=env",
      "Zeta=last letter",
      "alpha=lower",
      "ALPHA=upper",  // differs only in case: both reach the child
      "EMPTY=",
      "UNICODE=gr\xC3\xBC\xC3\x9F",
  };
  LaunchOptions options = childOptions("env");
  options.environment = env;
  Outcome outcome = runChildCapturing(options);
  EXPECT_EQ(outcome.exitCode, 0);
  std::vector<std::string> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = outcome.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    seen.push_back(outcome.out.substr(start, end - start));
  }
  // Exactly the given entries, in their order. Wine's loader appends a few of its own
  // (WINE*, SystemDrive, SystemRoot) to every new process; Windows adds nothing.
  ASSERT_GE(seen.size(), env.size());
  EXPECT_THAT(std::vector<std::string>(seen.begin(), seen.begin() + env.size()),
              ElementsAreArray(env));
  for (std::size_t i = env.size(); i < seen.size(); ++i) {
    const std::string name = seen[i].substr(0, seen[i].find('='));
    EXPECT_TRUE(name.rfind("WINE", 0) == 0 || name == "SystemDrive" || name == "SystemRoot")
        << "unexpected entry " << seen[i];
  }
}

TEST(ProcessWindows, RejectsAnEnvironmentEntryThatWouldCutTheBlock) {
  LaunchOptions options = childOptions("exit", {"0"});
  options.environment->push_back("");
  auto process = launchProcess(options);
  ASSERT_FALSE(process.ok());
  EXPECT_THAT(process.message(), HasSubstr("invalid environment entry"));
}

TEST(ProcessWindows, RunsInTheGivenWorkingDirectory) {
  const std::string dir = freshTempDir("kb-cwd");
  LaunchOptions options = childOptions("cwd");
  options.workingDirectory = dir;
  Outcome outcome = runChildCapturing(options);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_TRUE(equalsIgnoreCase(cleanPath(outcome.out, PathStyle::windows), dir))
      << outcome.out << " vs " << dir;
  ::RemoveDirectoryW(win::wide(dir).value().c_str());
}

TEST(ProcessWindows, OnlyTheStandardHandlesAreInherited) {
  // An inheritable event of this process; the child tries to signal it by its handle value.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::ScopedHandle event(::CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));

  // Control: a plain CreateProcess that inherits every inheritable handle lets the child reach
  // the event, so the check below can see a leak.
  std::wstring commandLine = win::wide(windowsCommandLine(selfPath(), {value})).value();
  win::ScopedHandle child;
  {
    ScopedEnv mode(kChildVariable, "signal");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 nullptr, &si, &pi));
    ::CloseHandle(pi.hThread);
    child.reset(pi.hProcess);
  }
  ASSERT_EQ(::WaitForSingleObject(child.get(), 30000), WAIT_OBJECT_0);
  ASSERT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0) << "control child saw nothing";
  ::ResetEvent(event.get());

  auto process = launchProcess(childOptions("signal", {value}));
  ASSERT_TRUE(process.ok()) << process.message();
  EXPECT_EQ((*process)->wait().value(), 1);
  EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(ProcessWindows, ArgumentsRoundTripThroughTheCommandLine) {
  const std::vector<std::string> args = {
      "plain",           "",           "two words",     "tab\there",
      "say \"hi\"",      "trailing\\", "trail space\\", "\\\\server\\share\\",
      "ends in quote\"", "\\\"",       "\\\\\"x",       "gr\xC3\xBC\xC3\x9F",
  };
  const std::string program = "C:\\Program Files\\Kestrelbay\\tool.exe";
  // The system's own parser.
  int argc = 0;
  std::wstring line = win::wide(windowsCommandLine(program, args)).value();
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < argc; ++i) parsed.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.front(), program);
  EXPECT_THAT(std::vector<std::string>(parsed.begin() + 1, parsed.end()), ElementsAreArray(args));

  // And a real child.
  Outcome outcome = runChildCapturing(childOptions("args", args));
  std::string expected;
  for (const std::string& a : args) expected += a + "\x01";
  EXPECT_EQ(outcome.out, expected);
}

TEST(ProcessWindows, MissingExecutableFailsNamingIt) {
  LaunchOptions options;
  options.executable = joinPath({tempDirectory(), "kb-no-such-program.exe"}, PathStyle::windows);
  auto process = launchProcess(options);
  ASSERT_FALSE(process.ok());
  EXPECT_THAT(process.message(), HasSubstr(options.executable));
}

// ---- Pipes ----

TEST(ProcessWindows, CancelEndsAPendingReadAndEveryLaterOne) {
  auto pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  // The writing end stays open here, so a read finds no data and no end: it waits.
  std::atomic<bool> reading{false};
  std::size_t got = 1;
  std::thread reader([&] {
    char buffer[16];
    reading = true;
    got = pipe->reader->read(buffer, sizeof buffer);
  });
  while (!reading) std::this_thread::yield();
  pipe->reader->cancel();
  reader.join();
  EXPECT_EQ(got, 0u);
  char buffer[16];
  EXPECT_EQ(pipe->reader->read(buffer, sizeof buffer), 0u);
}

// A child in "tree" mode, in a job, that starts a sleeping grandchild and writes its process id
// as the first line of its standard output; the pipe stays open as long as either lives.
struct TreeChild {
  Result<Pipe> pipe = Status::Error("not started");
  Result<std::unique_ptr<Process>> process = Status::Error("not started");
  std::string firstLine;

  void start() {
    pipe = createPipe();
    ASSERT_TRUE(pipe.ok());
    LaunchOptions options = childOptions("tree");
    options.containTree = true;
    options.stdoutPipe = pipe->writer.get();
    process = launchProcess(options);
    ASSERT_TRUE(process.ok()) << process.message();
    char c;
    while (pipe->reader->read(&c, 1) == 1 && c != '\n') firstLine += c;
  }
};

TEST(ProcessWindows, CancelEndsReadingWhileTheChildStillHoldsThePipe) {
  // The child sleeps with the pipe's writing end open: only cancel ends the reading.
  TreeChild tree;
  ASSERT_NO_FATAL_FAILURE(tree.start());
  auto& pipe = tree.pipe;
  auto& process = tree.process;
  ASSERT_FALSE(tree.firstLine.empty());
  std::thread reader([&] { readAll(*pipe->reader); });
  pipe->reader->cancel();
  reader.join();
  EXPECT_TRUE((*process)->terminateTree().ok());
  EXPECT_TRUE((*process)->wait().ok());
}

// ---- Ending processes ----

TEST(ProcessWindows, TerminateTreeEndsTheChildAndWhatItStarted) {
  TreeChild tree;
  ASSERT_NO_FATAL_FAILURE(tree.start());
  auto& process = tree.process;
  const std::string& line = tree.firstLine;
  auto grandchildPid = parseInt64(line);
  ASSERT_TRUE(grandchildPid.has_value()) << "child wrote: " << line;
  win::ScopedHandle grandchild(
      ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*grandchildPid)));
  ASSERT_TRUE(grandchild.valid());

  // Wait on another thread, as the supervisor does, while the tree is ended here.
  Result<int> status = Status::Error("not waited");
  std::thread waiter([&] { status = (*process)->wait(); });
  Status ended = (*process)->terminateTree();
  waiter.join();
  EXPECT_TRUE(ended.ok()) << ended.message();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(*status, 0);
  EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 30000), WAIT_OBJECT_0);
}

// While it lives, launchProcess finds every job refused, as on a system where this program
// already runs in a job that allows no other: Windows 7 (any job), later versions (a job with UI
// limits). Wine 8 nests a job inside any other, UI limits or not, so the refusal can't be made
// for real there.
class JobsRefused {
 public:
  JobsRefused() : previous_(win::exchangeJobAssignerForTest(&refuse)) {}
  ~JobsRefused() { win::exchangeJobAssignerForTest(previous_); }
  JobsRefused(const JobsRefused&) = delete;
  JobsRefused& operator=(const JobsRefused&) = delete;

 private:
  static BOOL WINAPI refuse(HANDLE, HANDLE) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  win::JobAssigner previous_;
};

TEST(ProcessWindows, AChildThatCantJoinAJobRunsWithoutOne) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "job refused" : "job allowed");
    TreeChild tree;
    {
      std::optional<JobsRefused> refusal;
      if (refused) refusal.emplace();
      // The child runs (it was resumed): it writes the id of the process it started.
      ASSERT_NO_FATAL_FAILURE(tree.start());
    }
    Process& process = **tree.process;
    EXPECT_EQ(process.treeContained(), !refused);
    auto grandchildPid = parseInt64(tree.firstLine);
    ASSERT_TRUE(grandchildPid.has_value()) << "child wrote: " << tree.firstLine;
    win::ScopedHandle grandchild(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(*grandchildPid)));
    ASSERT_TRUE(grandchild.valid());

    // The tool first; where it can't end the tree (Wine's taskkill refuses /T), the job, or
    // without one the child alone.
    Status ended = process.terminateTree();
    EXPECT_TRUE(ended.ok()) << ended.message();
    EXPECT_EQ(process.wait().value(), 1);
    if (!refused) {
      EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 30000), WAIT_OBJECT_0);
    }
    ::TerminateProcess(grandchild.get(), 0);  // what the child alone left behind
    EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 30000), WAIT_OBJECT_0);
  }
}

TEST(ProcessWindows, WithoutTheToolTerminateTreeEndsTheChildItself) {
  const std::string emptyDir = freshTempDir("kb-empty-path");
  auto process = launchProcess(childOptions("sleep"));
  ASSERT_TRUE(process.ok()) << process.message();
  {
    ScopedEnv path("PATH", emptyDir);  // no taskkill to be found
    Status ended = (*process)->terminateTree();
    EXPECT_TRUE(ended.ok()) << ended.message();
  }
  EXPECT_EQ((*process)->wait().value(), 1);
  ::RemoveDirectoryW(win::wide(emptyDir).value().c_str());
}

TEST(ProcessWindows, EndingAFinishedProcessFails) {
  for (bool containTree : {false, true}) {
    LaunchOptions options = childOptions("exit", {"0"});
    options.containTree = containTree;
    auto process = launchProcess(options);
    ASSERT_TRUE(process.ok()) << process.message();
    ASSERT_EQ((*process)->wait().value(), 0);
    Status direct = (*process)->terminate(1);
    EXPECT_THAT(direct.message(), HasSubstr("process already finished")) << containTree;
    Status tree = (*process)->terminateTree();
    EXPECT_THAT(tree.message(), HasSubstr("process already finished")) << containTree;
  }
}

// ---- System tools ----

TEST(ProcessWindows, RunToolFindsToolsOnlyThroughTheSearchPath) {
  EXPECT_THAT(runTool("kb-no-such-tool", {}).message(), HasSubstr("not found"));

  // A tool in the working directory (and reachable through a relative PATH entry) is refused.
  const std::string dir = freshTempDir("kb-tool");
  const std::string tool = joinPath({dir, "kbtesttool.exe"}, PathStyle::windows);
  ASSERT_TRUE(
      ::CopyFileW(win::wide(selfPath()).value().c_str(), win::wide(tool).value().c_str(), FALSE));
  const std::string oldCwd = workingDirectory().value();
  ASSERT_TRUE(::SetCurrentDirectoryW(win::wide(dir).value().c_str()));
  ScopedEnv mode(kChildVariable, "exit");
  {
    ScopedEnv path("PATH", ".;" + getEnv("PATH").value_or(""));
    EXPECT_THAT(runTool("kbtesttool", {"7"}).message(), HasSubstr("not found"));
  }
  {
    ScopedEnv path("PATH", "C:\\kb-missing-dir;\"" + dir + "\"");
    auto status = runTool("kbtesttool", {"7"});
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(*status, 7);
  }
  ASSERT_TRUE(::SetCurrentDirectoryW(win::wide(oldCwd).value().c_str()));
  ::DeleteFileW(win::wide(tool).value().c_str());
  ::RemoveDirectoryW(win::wide(dir).value().c_str());
}

TEST(ProcessWindows, StartDetachedStartsWithoutWaiting) {
  std::uint8_t nonce[6];
  ASSERT_TRUE(randomBytes(nonce, sizeof nonce).ok());
  const std::string name = "kb-detached-" + hexEncode(nonce, sizeof nonce);
  win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, win::wide(name).value().c_str()));
  ASSERT_TRUE(event.valid());
  {
    ScopedEnv mode(kChildVariable, "set-event");
    Status started = startDetached(selfPath(), {name}, true);
    ASSERT_TRUE(started.ok()) << started.message();
  }
  EXPECT_EQ(::WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);

  const std::string missing = "C:\\kb missing dir\\setup.exe";
  Status failed = startDetached(missing, {"/SILENT"}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.message(), HasSubstr(missing));
}

}  // namespace
}  // namespace kb::platform
