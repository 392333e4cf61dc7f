// Fixtures for the contract tests of tray/platform, which both backends' test programs compile:
// the test program itself as a child process, bounded reads of pipes, copies of this program, and
// the few facts about other processes and the user's settings that the platform interface does
// not offer. Those facts are declared here and defined by each backend's test files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/path.h"
#include "base/status.h"
#include "base/text.h"
#include "fixtures/lib/test_util.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kb::test {

// A generous limit for waits on another process or thread; it only keeps a broken build from
// hanging (a process start under Wine takes a while).
inline constexpr std::chrono::milliseconds kPatience{30000};

// ---- Defined by each backend's test files ----

// The program's name and arguments as the C runtime hands them to main() (Windows: the ANSI
// argv of the C runtime, POSIX: the kernel's argv). The child behaviours below run before main()
// and read their arguments from here, through platform::commandLineArguments().
std::vector<std::string> mainArguments();
// Whether a process (any, not only a child of this one) still runs.
bool processRunning(std::int64_t pid);
// Waits up to kPatience for a process (any) to end; gives whether it did.
bool waitForProcessEnd(std::int64_t pid);
// Ends a process (any) at once.
void killProcess(std::int64_t pid);

// While it lives, launch at login and the single-instance guard work on settings of this test
// alone, never on the user's own (POSIX: XDG_CONFIG_HOME and XDG_RUNTIME_DIR point into a fresh
// directory; Windows: the Run value is kept aside and put back afterwards, as the registry can't
// be redirected for the reg tool).
class DesktopSandbox {
 public:
  DesktopSandbox();
  ~DesktopSandbox();
  DesktopSandbox(const DesktopSandbox&) = delete;
  DesktopSandbox& operator=(const DesktopSandbox&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Small helpers ----

// Full path of this test program; empty when the system can't tell (a launch then fails).
inline std::string selfPath() {
  Result<std::string> exe = platform::executablePath();
  return exe ? *exe : std::string();
}

// The ending of program file names on this system: ".exe" or nothing (the runtime's file name is
// "node-runtime" with that ending).
inline std::string programSuffix() {
  return platform::runtimeExecutableName().substr(std::string_view("node-runtime").size());
}

// The separator of entries in PATH.
inline std::string searchPathSeparator() {
  return platform::pathStyle() == PathStyle::windows ? ";" : ":";
}

// Copies this test program to the path, runnable by its owner; gives whether that worked.
inline bool copyThisProgram(const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(std::filesystem::u8path(selfPath()), std::filesystem::u8path(to), ec);
  return !ec && platform::makeOwnerExecutable(to).ok();
}

// Whether two paths name the same file, however they are spelt.
inline bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(std::filesystem::u8path(a), std::filesystem::u8path(b), ec);
}

// The names in a directory.
inline std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace(reinterpret_cast<const char*>(name.data()), name.size());
  }
  return names;
}

// Makes the directory the working directory of this process for the object's lifetime.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::u8path(dir));
  }
  ~ScopedWorkingDirectory() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// The fields of a text in which each field ends with a NUL.
inline std::vector<std::string> nulFields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  return fields;
}

// `size` bytes that take every value, in a pattern whose order a reader can check.
inline std::string bulkBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// ---- Reading pipes ----

// Everything a reader yields until it reports the end.
inline std::string readAll(platform::PipeReader& reader) {
  std::string out;
  char buffer[4096];
  while (const std::size_t n = reader.read(buffer, sizeof buffer)) out.append(buffer, n);
  return out;
}

// One line (without its line feed) from a reader, read byte by byte.
inline std::string readLine(platform::PipeReader& reader) {
  std::string line;
  char c;
  while (reader.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Everything until the end, or nullopt when the end did not come within the limit (the reader
// is then cancelled, which ends the read).
inline std::optional<std::string> readAllWithin(platform::PipeReader& reader,
                                                std::chrono::milliseconds limit = kPatience) {
  std::future<std::string> done =
      std::async(std::launch::async, [&reader] { return readAll(reader); });
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  reader.cancel();
  done.wait();
  return std::nullopt;
}

// ---- The test program as a child process ----
//
// Started with KB_TEST_CHILD=<mode> in its environment, the test program runs that behaviour
// before main() and ends. Arguments come after the program's name:
//   exit CODE       exit with CODE
//   output OUT ERR  write OUT to standard output and ERR to standard error
//   bulk N          write bulkBytes(N) to standard output
//   env             write each environment entry and a line feed
//   cwd             write the working directory
//   args            write each argument and a NUL
//   stdin           read standard input to its end, then write what it read
//   record ...      write this program's path and each argument, each with a NUL, to the file
//                   that KB_TEST_RECORD names (whole: through replaceFileAtomically)
//   instance DIR    acquireSingleInstance(DIR): write "acquired" and exit 0, or write the error
//                   and exit 1 (the guard ends with the process)
//   launch-at-login setLaunchAtLogin(true): exit 0, or write the error and exit 1
//   sleep           sleep for a minute, then exit 0
//   tree            start this program in "sleep" mode (its output on the null device), write
//                   its process id and a line feed, then sleep for a minute
// An unknown mode exits with 99. The exit status is 0 where no other is named.
inline constexpr char kChildVariable[] = "KB_TEST_CHILD";
inline constexpr char kRecordVariable[] = "KB_TEST_RECORD";

// This program's environment with KB_TEST_CHILD set to the mode in place of any value it had.
inline std::vector<std::string> childEnvironment(const std::string& mode) {
  std::vector<std::string> env;
  for (const std::string& entry : platform::environmentEntries()) {
    const std::string name = entry.substr(0, entry.find('='));
    const bool same = platform::envNamesIgnoreCase() ? equalsIgnoreCase(name, kChildVariable)
                                                     : name == kChildVariable;
    if (!same) env.push_back(entry);
  }
  env.push_back(std::string(kChildVariable) + "=" + mode);
  return env;
}

// Options that start this program in the mode with the arguments.
inline platform::LaunchOptions childOptions(const std::string& mode,
                                            std::vector<std::string> args = {}) {
  platform::LaunchOptions options;
  options.executable = selfPath();
  options.args = std::move(args);
  options.environment = childEnvironment(mode);
  return options;
}

[[noreturn]] inline void runChildMode(const std::string& mode) {
  std::vector<std::string> argv = mainArguments();
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const std::vector<std::string> args =
      platform::commandLineArguments(static_cast<int>(argv.size()), pointers.data());
  const auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const auto sleepThenExit = [] {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    std::_Exit(0);
  };
  int status = 0;
  if (mode == "exit") {
    status = std::atoi(arg(0).c_str());
  } else if (mode == "output") {
    platform::writeStandardOutput(arg(0));
    platform::writeStandardError(arg(1));
  } else if (mode == "bulk") {
    platform::writeStandardOutput(bulkBytes(std::strtoul(arg(0).c_str(), nullptr, 10)));
  } else if (mode == "env") {
    for (const std::string& entry : platform::environmentEntries()) {
      platform::writeStandardOutput(entry + "\n");
    }
  } else if (mode == "cwd") {
    const Result<std::string> cwd = platform::workingDirectory();
    platform::writeStandardOutput(cwd ? *cwd : "error: " + cwd.message());
  } else if (mode == "args") {
    for (const std::string& a : args) platform::writeStandardOutput(a + '\0');
  } else if (mode == "stdin") {
    std::string input;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
      input.append(chunk, n);
    platform::writeStandardOutput(input);
  } else if (mode == "record") {
    std::string record = selfPath() + '\0';
    for (const std::string& a : args) record += a + '\0';
    const std::optional<std::string> path = platform::getEnv(kRecordVariable);
    status = path && platform::replaceFileAtomically(*path, record).ok() ? 0 : 1;
  } else if (mode == "instance") {
    const Result<std::unique_ptr<platform::InstanceGuard>> guard =
        platform::acquireSingleInstance(arg(0));
    platform::writeStandardOutput(guard ? "acquired" : guard.message());
    status = guard ? 0 : 1;
  } else if (mode == "launch-at-login") {
    const Status set = platform::setLaunchAtLogin(true);
    if (!set) platform::writeStandardOutput(set.message());
    status = set ? 0 : 1;
  } else if (mode == "ask") {
    const Result<std::string> answer =
        platform::sendInstanceRequest(arg(0), arg(1), std::chrono::seconds(10));
    platform::writeStandardOutput(answer ? *answer : "error: " + answer.message());
    status = answer ? 0 : 1;
  } else if (mode == "tree") {
    Result<std::unique_ptr<platform::Process>> grandchild =
        platform::launchProcess(childOptions("sleep"));
    if (!grandchild) std::_Exit(2);
    platform::writeStandardOutput(std::to_string((*grandchild)->pid()) + "\n");
    sleepThenExit();
  } else if (mode == "sleep") {
    sleepThenExit();
  } else {
    status = 99;
  }
  std::_Exit(status);
}

// Runs the child's behaviour, before main(), when this program was started as a child.
inline const bool kStartedAsChild = [] {
  if (const std::optional<std::string> mode = platform::getEnv(kChildVariable)) {
    runChildMode(*mode);
  }
  return false;
}();

// ---- The parent's side ----

// A started child with its standard output and error on pipes of their own.
struct Child {
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::PipeReader> out;
  std::unique_ptr<platform::PipeReader> err;
};

using Launcher = Result<std::unique_ptr<platform::Process>> (*)(const platform::LaunchOptions&);

// Starts the child with `launch` (a backend's test may give a launch of its own).
inline Child startChild(platform::LaunchOptions options,
                        Launcher launch = platform::launchProcess) {
  Child child;
  Result<platform::Pipe> out = platform::createPipe();
  Result<platform::Pipe> err = platform::createPipe();
  EXPECT_TRUE(out.ok()) << out.message();
  EXPECT_TRUE(err.ok()) << err.message();
  if (!out || !err) return child;
  options.stdoutPipe = out->writer.get();
  options.stderrPipe = err->writer.get();
  Result<std::unique_ptr<platform::Process>> process = launch(options);
  EXPECT_TRUE(process.ok()) << process.message();
  if (process) child.process = std::move(*process);
  child.out = std::move(out->reader);
  child.err = std::move(err->reader);
  return child;
}

// The exit status from wait(), or -1 after a failure (reported).
inline int statusOf(platform::Process& process) {
  const Result<int> status = process.wait();
  EXPECT_TRUE(status.ok()) << status.message();
  return status ? *status : -1;
}

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs a child to its end and collects its output. Both pipes must reach their end, which they
// do once the child has ended: this program keeps no copy of their writing ends.
inline Outcome runToEnd(platform::LaunchOptions options) {
  Outcome outcome;
  Child child = startChild(std::move(options));
  if (!child.process) return outcome;
  std::future<std::optional<std::string>> err =
      std::async(std::launch::async, [&child] { return readAllWithin(*child.err); });
  const std::optional<std::string> out = readAllWithin(*child.out);
  const std::optional<std::string> errText = err.get();
  EXPECT_TRUE(out.has_value()) << "standard output did not end";
  EXPECT_TRUE(errText.has_value()) << "standard error did not end";
  if (!out || !errText) (void)child.process->terminateTree();
  outcome.out = out.value_or("");
  outcome.err = errText.value_or("");
  outcome.status = statusOf(*child.process);
  return outcome;
}

// Waits for the record of a child in "record" mode: this program's path as the child saw it,
// then its arguments.
inline std::vector<std::string> waitForRecord(const std::string& path) {
  std::string text;
  const bool arrived = waitFor(
      [&] {
        Result<std::string> content = platform::readFile(path);
        if (content) text = *content;
        return content.ok();
      },
      kPatience);
  EXPECT_TRUE(arrived) << "no record appeared at " << path;
  return nulFields(text);
}

}  // namespace kb::test
