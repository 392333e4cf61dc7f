// Child processes, their output pipes, and the system tools the program hands work to.
// Implemented in platform_windows/process_windows.cpp and platform_posix/process_posix.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kb::platform {

// The reading end of a pipe. read() may block on one thread while cancel() is called from
// another; after cancel() has returned, a read in progress has returned or returns at once, and
// no later read blocks. The object must not be destroyed while a read is in progress.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads up to `size` bytes. Returns the count read, or 0 at the end of input, after a read
  // error, or once the pipe has been cancelled.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Ends reading: a pending read returns 0 and every later read returns 0.
  virtual void cancel() = 0;
};

// The writing end of a pipe, handed to a child process at launch. Opaque to the core.
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
};

struct Pipe {
  std::unique_ptr<PipeReader> reader;
  std::unique_ptr<PipeWriter> writer;
};
// Creates an anonymous pipe whose writing end can be given to a child.
Result<Pipe> createPipe();

// The reading end of a pipe into a child's standard input, handed to the child at launch. Opaque
// to the core.
class StdinReader {
 public:
  virtual ~StdinReader() = default;
};

// The writing end of that pipe, which this program keeps.
class StdinWriter {
 public:
  virtual ~StdinWriter() = default;
  // Writes all of `data`, blocking while the pipe is full. Fails once no reading end is left (the
  // child has closed it or ended); never ends this program by a signal.
  virtual Status write(std::string_view data) = 0;
  // Closes this end: the child then reads the end of its input.
  virtual void close() = 0;
};

struct StdinPipe {
  std::unique_ptr<StdinReader> reader;
  std::unique_ptr<StdinWriter> writer;
};
// Creates an anonymous pipe whose reading end can be given to a child as its standard input.
Result<StdinPipe> createStdinPipe();

struct LaunchOptions {
  std::string executable;         // full path of the program
  std::vector<std::string> args;  // arguments after the program's own name
  std::string workingDirectory;   // empty: the caller's
  // "NAME=value" entries given to the child exactly as listed; nullopt: the caller's own.
  std::optional<std::vector<std::string>> environment;
  bool hideWindow = true;
  // Keep the child and everything it starts together so that terminateTree() ends them all
  // (Windows: a job object that ends every process in it when the Process object goes away or
  // this program ends, even by a crash; POSIX: guard processes that are its parent and
  // grandparent and end every descendant in those cases, or when one of them is killed).
  bool containTree = false;
  // Standard input comes from this pipe, standard output and error go to these pipes (each end
  // given here is closed in this process once the child exists); nullptr: the null device. No
  // other handle of this program reaches the child.
  StdinReader* stdinPipe = nullptr;
  PipeWriter* stdoutPipe = nullptr;
  PipeWriter* stderrPipe = nullptr;
};

// A started child. wait() may block on one thread while terminate() or terminateTree() run on
// another; the system handle stays valid until both are done with it.
class Process {
 public:
  virtual ~Process() = default;
  virtual std::int64_t pid() const = 0;
  // Blocks until the child has exited and gives its exit status (on POSIX a child ended by a
  // signal gives 128 + the signal number).
  virtual Result<int> wait() = 0;
  // Ends the child's own process with the exit code. Fails with processFinishedError() once the
  // child has exited.
  virtual Status terminate(int exitCode) = 0;
  // Ends the child together with every process it started (Windows: "taskkill /PID <pid> /T
  // /F" found on the search path, then the whole job as the fallback; POSIX: SIGKILL to the
  // child, and its guard ends every descendant). Returns when the attempt is over.
  virtual Status terminateTree() = 0;
  // True when the child's tree is held together: containTree was asked for and the system
  // allowed it. Windows refuses when this program already runs in a job that forbids nesting;
  // the child then runs on its own, and terminateTree() reaches its tree only through the tool.
  virtual bool treeContained() const = 0;
};

// "process already finished", kind failed_precondition: what terminate() and terminateTree()
// give once the child has exited (platform/common.cpp).
Status processFinishedError();

Result<std::unique_ptr<Process>> launchProcess(const LaunchOptions& options);

// Runs a system tool found through the executable search path (never through the working
// directory), hidden, with its standard streams on the null device, and waits for it.
// Gives its exit status; fails when it can't be found or started.
Result<int> runTool(const std::string& name, const std::vector<std::string>& args);

// Starts a program and does not wait for it or track it. Standard streams on the null device.
Status startDetached(const std::string& executable, const std::vector<std::string>& args,
                     bool hideWindow);

}  // namespace kb::platform
