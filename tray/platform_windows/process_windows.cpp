// Child processes, cancellable output pipes and system tools on Win32.
//
// Every process is created with STARTUPINFOEXW and an explicit handle list, so a child inherits
// its three standard handles and nothing else, even while other threads create inheritable
// handles. Output pipes are named pipes whose reading end is opened for overlapped I/O: a read
// that waits for data can then be cancelled from another thread, which an anonymous pipe does
// not allow.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/process_windows_internal.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {

using win::ScopedFileHandle;
using win::ScopedHandle;
using win::wide;
using win::windowsError;

namespace {

// ---- Pipes ----

class WinPipeReader final : public PipeReader {
 public:
  WinPipeReader(ScopedFileHandle pipe, ScopedHandle ioEvent, ScopedHandle cancelEvent)
      : pipe_(std::move(pipe)),
        ioEvent_(std::move(ioEvent)),
        cancelEvent_(std::move(cancelEvent)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (size == 0 || cancelled_.load()) return 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    OVERLAPPED ov{};
    ov.hEvent = ioEvent_.get();
    DWORD n = 0;
    if (!::ReadFile(pipe_.get(), buffer, want, nullptr, &ov)) {
      DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) return 0;  // ERROR_BROKEN_PIPE: every writer has closed
      HANDLE events[2] = {ov.hEvent, cancelEvent_.get()};
      DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) ::CancelIoEx(pipe_.get(), &ov);
      // Wait for the read to be finished either way: the buffer and `ov` must outlive it.
      if (!::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) return 0;
    } else if (!::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) {
      return 0;
    }
    // Output that arrives with a cancel is dropped: after cancel() every read gives 0.
    if (cancelled_.load()) return 0;
    return n;
  }

  void cancel() override {
    cancelled_.store(true);
    ::SetEvent(cancelEvent_.get());
  }

 private:
  ScopedFileHandle pipe_;
  ScopedHandle ioEvent_;
  ScopedHandle cancelEvent_;  // manual reset: stays signalled once cancelled
  std::atomic<bool> cancelled_{false};
};

// The end of a pipe that is a child's standard stream: held until the child is started with its
// copy, then closed here.
template <class Interface>
class ChildEnd final : public Interface {
 public:
  explicit ChildEnd(ScopedFileHandle pipe) : pipe_(std::move(pipe)) {}
  HANDLE handle() const { return pipe_.get(); }
  bool open() const { return pipe_.valid(); }
  void close() { pipe_.reset(); }

 private:
  ScopedFileHandle pipe_;  // not inheritable; launchProcess hands an inheritable copy to the child
};

using WinPipeWriter = ChildEnd<PipeWriter>;
using WinStdinReader = ChildEnd<StdinReader>;

class WinStdinWriter final : public StdinWriter {
 public:
  explicit WinStdinWriter(ScopedFileHandle pipe) : pipe_(std::move(pipe)) {}

  Status write(std::string_view data) override {
    while (!data.empty()) {
      if (!pipe_) return Status::Error("cannot write to a child's standard input: already closed");
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      DWORD n = 0;
      if (!::WriteFile(pipe_.get(), data.data(), want, &n, nullptr)) {
        return windowsError("cannot write to a child's standard input");
      }
      data.remove_prefix(n);
    }
    return Status::Ok();
  }

  void close() override { pipe_.reset(); }

 private:
  ScopedFileHandle pipe_;
};

// ---- Creating processes ----

// Opens the null device with an inheritable handle.
Result<ScopedFileHandle> openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ScopedFileHandle device(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                        OPEN_EXISTING, 0, nullptr));
  if (!device) return windowsError("cannot open the null device");
  return device;
}

// An inheritable duplicate of a handle of this process, for one CreateProcess call.
Result<ScopedHandle> inheritableCopy(HANDLE h) {
  ScopedHandle copy;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), copy.put(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return windowsError("cannot pass a pipe to the child");
  }
  return copy;
}

WinPipeWriter* asWinWriter(PipeWriter* writer) { return dynamic_cast<WinPipeWriter*>(writer); }

// Everything CreateProcessW is given for one child.
struct ChildPlan {
  std::wstring application;  // full path of the program file
  std::wstring commandLine;
  std::optional<std::wstring> environment;  // a double-NUL-terminated block; none: the caller's
  std::wstring workingDirectory;            // empty: the caller's
  bool hideWindow = true;
  bool suspended = false;
  // The child's standard handles: inheritable, and held open by the owners below until the child
  // exists.
  HANDLE stdIn = nullptr, stdOut = nullptr, stdErr = nullptr;
  ScopedFileHandle nullIn, nullOut, nullErr;
  ScopedHandle pipeIn, pipeOut, pipeErr;
};

// The child's handle for an output stream: an inheritable copy of the pipe's writing end, or the
// null device when there is no pipe. `nullDevice` or `pipeCopy` keeps it open.
Result<HANDLE> outputHandle(PipeWriter* writer, const std::string& exe,
                            ScopedFileHandle& nullDevice, ScopedHandle& pipeCopy) {
  if (writer == nullptr) {
    auto device = openNullDevice(GENERIC_WRITE);
    if (!device) return device.status();
    nullDevice = std::move(*device);
    return nullDevice.get();
  }
  WinPipeWriter* pipe = asWinWriter(writer);
  if (pipe == nullptr || !pipe->open()) {
    return Status::Error("cannot start " + exe + ": pipe is closed");
  }
  auto copy = inheritableCopy(pipe->handle());
  if (!copy) return copy.status();
  pipeCopy = std::move(*copy);
  return pipeCopy.get();
}

// Gives the plan its standard handles: input from its pipe, output and error to their pipes (one
// handle when both go to the same pipe), each from the null device when there is no pipe.
Status planStandardHandles(ChildPlan& plan, const std::string& exe, StdinReader* stdinPipe,
                           PipeWriter* stdoutPipe, PipeWriter* stderrPipe) {
  if (stdinPipe == nullptr) {
    auto in = openNullDevice(GENERIC_READ);
    if (!in) return in.status();
    plan.nullIn = std::move(*in);
    plan.stdIn = plan.nullIn.get();
  } else {
    auto* pipe = dynamic_cast<WinStdinReader*>(stdinPipe);
    if (pipe == nullptr || !pipe->open()) {
      return Status::Error("cannot start " + exe + ": pipe is closed");
    }
    auto copy = inheritableCopy(pipe->handle());
    if (!copy) return copy.status();
    plan.pipeIn = std::move(*copy);
    plan.stdIn = plan.pipeIn.get();
  }
  auto out = outputHandle(stdoutPipe, exe, plan.nullOut, plan.pipeOut);
  if (!out) return out.status();
  plan.stdOut = *out;
  auto err = (stderrPipe != nullptr && stderrPipe == stdoutPipe)
                 ? Result<HANDLE>(*out)
                 : outputHandle(stderrPipe, exe, plan.nullErr, plan.pipeErr);
  if (!err) return err.status();
  plan.stdErr = *err;
  return Status::Ok();
}

// The environment block: entries separated by NULs, ended by an empty entry.
Result<std::wstring> environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry.find('\0') != std::string::npos) {
      return Status::Error("invalid environment entry: \"" + entry + "\"");
    }
    auto w = wide(entry);
    if (!w) return Status::Error("environment entry is not valid UTF-8: " + entry);
    block += *w;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The plan of a child of launchProcess: program, command line, environment block, working
// directory and standard handles.
Result<ChildPlan> planChild(const LaunchOptions& options) {
  const std::string& exe = options.executable;
  ChildPlan plan;
  auto application = wide(exe);
  if (!application || application->empty()) {
    return Status::Error("cannot start \"" + exe + "\": invalid program path");
  }
  plan.application = std::move(*application);
  auto commandLine = wide(windowsCommandLine(exe, options.args));
  if (!commandLine) return Status::Error("cannot start " + exe + ": arguments are not valid UTF-8");
  plan.commandLine = std::move(*commandLine);
  if (options.environment) {
    auto block = environmentBlock(*options.environment);
    if (!block) return Status::Error("cannot start " + exe + ": " + block.message());
    plan.environment = std::move(*block);
  }
  if (!options.workingDirectory.empty()) {
    auto directory = wide(options.workingDirectory);
    if (!directory) {
      return Status::Error("cannot start " + exe + ": working directory is not valid UTF-8");
    }
    plan.workingDirectory = std::move(*directory);
  }
  plan.hideWindow = options.hideWindow;
  // A child kept in a job starts suspended, so that it runs only once it is inside.
  plan.suspended = options.containTree;
  Status streams =
      planStandardHandles(plan, exe, options.stdinPipe, options.stdoutPipe, options.stderrPipe);
  if (!streams) return streams;
  return plan;
}

// The attribute list that names the only handles a child inherits
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). The list points into this object: it is neither copied
// nor moved.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }

  // Sets the list to the handles (each named once); fails with the system's error.
  bool init(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles) {
      if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) handles_.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    initialised_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                       nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> memory_;
  bool initialised_ = false;
};

STARTUPINFOEXW startupInfo(const ChildPlan& plan, InheritedHandles& inherited) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = plan.stdIn;
  si.StartupInfo.hStdOutput = plan.stdOut;
  si.StartupInfo.hStdError = plan.stdErr;
  if (plan.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.lpAttributeList = inherited.list();
  return si;
}

DWORD creationFlags(const ChildPlan& plan) {
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (plan.suspended) flags |= CREATE_SUSPENDED;
  // A console program started hidden gets its console without a window. With a window, under
  // Wine, the console needs the desktop, whose process Wine then starts on demand as a child of
  // this one: it inherits this program's standard error and holds it open for as long as the
  // desktop lives, so a reader of that stream never sees its end. (Ignored for GUI programs.)
  if (plan.hideWindow) flags |= CREATE_NO_WINDOW;
  return flags;
}

struct ChildHandles {
  ScopedHandle process;
  ScopedHandle thread;
  DWORD pid = 0;
};

// CreateProcessW with a handle list holding exactly the three standard handles.
Result<ChildHandles> createChild(const ChildPlan& plan, const std::string& displayName) {
  InheritedHandles inherited;
  if (!inherited.init({plan.stdIn, plan.stdOut, plan.stdErr})) {
    return windowsError("cannot start " + displayName);
  }
  STARTUPINFOEXW si = startupInfo(plan, inherited);
  std::wstring commandLine = plan.commandLine;  // CreateProcessW may write into it
  void* environment = plan.environment ? const_cast<wchar_t*>(plan.environment->data()) : nullptr;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(plan.application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        creationFlags(plan), environment,
                        plan.workingDirectory.empty() ? nullptr : plan.workingDirectory.c_str(),
                        &si.StartupInfo, &pi)) {
    return windowsError("cannot start " + displayName);
  }
  ChildHandles child;
  child.process.reset(pi.hProcess);
  child.thread.reset(pi.hThread);
  child.pid = pi.dwProcessId;
  return child;
}

bool isRegularFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds a program in the directories of %PATH% only: never in the working directory or the
// program's own directory, and never through a relative entry of %PATH%. In each directory the
// name is tried as given when it has an extension, then with ".com" and with ".exe". A name with
// a path part is taken as given when it is absolute.
Result<std::wstring> findOnSearchPath(const std::string& name) {
  auto wname = wide(name);
  if (!wname || wname->empty()) return Status::Error("invalid program name: \"" + name + "\"");
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (isAbsolutePath(name, PathStyle::windows) && isRegularFile(*wname)) return *wname;
    return Status::Error(StatusCode::not_found, name + ": not found");
  }
  std::vector<std::string> names;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) names.push_back(name);
  names.push_back(name + ".com");
  names.push_back(name + ".exe");
  const std::string searchPath = getEnv("PATH").value_or(std::string());
  for (const std::string& candidate : searchPathCandidates(searchPath, names, pathStyle())) {
    auto wcandidate = wide(candidate);
    if (wcandidate && isRegularFile(*wcandidate)) return std::move(*wcandidate);
  }
  return Status::Error(StatusCode::not_found, name + ": not found on the search path");
}

// Starts a program with its standard streams on the null device.
// `name` is the program as the caller gave it: the command line's first word and the name in
// errors.
Result<ChildHandles> startWithNullStreams(const std::wstring& application, const std::string& name,
                                          const std::vector<std::string>& args, bool hideWindow) {
  auto commandLine = wide(windowsCommandLine(name, args));
  if (!commandLine)
    return Status::Error("cannot start " + name + ": arguments are not valid UTF-8");
  ChildPlan plan;
  plan.application = application;
  plan.commandLine = std::move(*commandLine);
  plan.hideWindow = hideWindow;
  Status streams = planStandardHandles(plan, name, nullptr, nullptr, nullptr);
  if (!streams) return streams;
  return createChild(plan, name);
}

// ---- Processes ----

// Waits until the process has ended and gives its exit status; `what` names it in errors.
Result<int> waitForExit(HANDLE process, const std::string& what) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return windowsError("cannot wait for " + what);
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return windowsError("cannot read the exit status of " + what);
  }
  return static_cast<int>(code);
}

class WinProcess final : public Process {
 public:
  WinProcess(ScopedHandle process, ScopedHandle job, DWORD pid)
      : process_(std::move(process)), job_(std::move(job)), pid_(pid) {}

  std::int64_t pid() const override { return pid_; }

  Result<int> wait() override {
    // terminate() may run meanwhile. The handle belongs to this object and stays open until it is
    // destroyed, after both are done; once it is signalled, exited() stays true.
    return waitForExit(process_.get(), "process " + std::to_string(pid_));
  }

  Status terminate(int exitCode) override {
    if (exited()) return processFinishedError();
    if (!::TerminateProcess(process_.get(), static_cast<UINT>(exitCode))) {
      DWORD error = ::GetLastError();
      if (exited()) return processFinishedError();
      return windowsError("cannot end process " + std::to_string(pid_), error);
    }
    return Status::Ok();
  }

  bool treeContained() const override { return static_cast<bool>(job_); }

  Status terminateTree() override {
    if (exited()) {
      // No tool for an ended child: its number may already belong to another process. What it
      // started may still run in its job, though.
      if (job_) ::TerminateJobObject(job_.get(), 1);
      return processFinishedError();
    }
    auto tool = runTool("taskkill", {"/PID", std::to_string(pid_), "/T", "/F"});
    if (tool.ok() && *tool == 0) return Status::Ok();
    // The tool is missing or failed: end the whole job when there is one, else the child alone.
    if (!job_) return terminate(1);
    const bool wasFinished = exited();
    // Also when the child itself is gone: what it started may still be running in the job.
    if (!::TerminateJobObject(job_.get(), 1) && !wasFinished) {
      return windowsError("cannot end the processes of " + std::to_string(pid_));
    }
    if (wasFinished) return processFinishedError();
    return Status::Ok();
  }

 private:
  bool exited() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  ScopedHandle process_;
  // Ends every process of the tree when closed (with this object, or when this program ends).
  // None when containTree was not asked for, or the system refused to place the child in a job.
  ScopedHandle job_;
  const DWORD pid_;
};

Result<ScopedHandle> createKillOnCloseJob() {
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return windowsError("cannot create a job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return windowsError("cannot configure a job object");
  }
  return job;
}

}  // namespace

Result<Pipe> createPipe() {
  static std::atomic<unsigned> counter{0};
  std::uint8_t nonce[8];
  Status r = randomBytes(nonce, sizeof nonce);
  if (!r.ok()) return r;
  const std::string name = "\\\\.\\pipe\\kestrelbay-" + std::to_string(::GetCurrentProcessId()) +
                           "-" + std::to_string(counter.fetch_add(1)) + "-" +
                           hexEncode(nonce, sizeof nonce);
  auto wname = wide(name);
  if (!wname) return wname.status();

  const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  ScopedFileHandle reading(::CreateNamedPipeW(
      wname->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      mode | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!reading && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    reading.reset(::CreateNamedPipeW(
        wname->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        mode, 1, 0, 65536, 0, nullptr));
  }
  if (!reading) return windowsError("cannot create a pipe");
  ScopedFileHandle writing(::CreateFileW(wname->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writing) return windowsError("cannot open a pipe");
  ScopedHandle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle cancelEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ioEvent || !cancelEvent) return windowsError("cannot create an event");

  Pipe pipe;
  pipe.reader = std::make_unique<WinPipeReader>(std::move(reading), std::move(ioEvent),
                                                std::move(cancelEvent));
  pipe.writer = std::make_unique<WinPipeWriter>(std::move(writing));
  return pipe;
}

Result<StdinPipe> createStdinPipe() {
  static std::atomic<unsigned> counter{0};
  std::uint8_t nonce[8];
  Status r = randomBytes(nonce, sizeof nonce);
  if (!r.ok()) return r;
  const std::string name = "\\\\.\\pipe\\kestrelbay-in-" + std::to_string(::GetCurrentProcessId()) +
                           "-" + std::to_string(counter.fetch_add(1)) + "-" +
                           hexEncode(nonce, sizeof nonce);
  auto wname = wide(name);
  if (!wname) return wname.status();

  // This program's end writes with plain blocking writes; the child reads its end as any
  // standard input.
  const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
  ScopedFileHandle writing(
      ::CreateNamedPipeW(wname->c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         mode | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 0, 0, nullptr));
  if (!writing && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    writing.reset(::CreateNamedPipeW(wname->c_str(),
                                     PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, mode, 1,
                                     65536, 0, 0, nullptr));
  }
  if (!writing) return windowsError("cannot create a pipe");
  ScopedFileHandle reading(::CreateFileW(wname->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!reading) return windowsError("cannot open a pipe");
  StdinPipe pipe;
  pipe.reader = std::make_unique<WinStdinReader>(std::move(reading));
  pipe.writer = std::make_unique<WinStdinWriter>(std::move(writing));
  return pipe;
}

namespace {

// Places the suspended child in the job and lets it run. When the system refuses the job, the
// child runs on its own and `job` is emptied; when it can't be resumed, it is ended.
Status placeInJob(ScopedHandle& job, const ChildHandles& child, const std::string& exe,
                  win::JobAssigner assignToJob) {
  // The child has not run yet: everything it starts will belong to the job. The system refuses
  // when this program already runs in a job that does not allow another inside it (Windows 7
  // allows none; later versions refuse when either job sets UI limits): the child then runs on
  // its own, and treeContained() says so.
  if (!assignToJob(job.get(), child.process.get())) job.reset();
  if (::ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) {
    Status failure = windowsError("cannot start " + exe);
    ::TerminateProcess(child.process.get(), 1);
    ::WaitForSingleObject(child.process.get(), INFINITE);
    return failure;
  }
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<Process>> launchProcessWith(const LaunchOptions& options,
                                                   win::JobAssigner assignToJob) {
  const std::string& exe = options.executable;
  auto plan = planChild(options);
  if (!plan) return plan.status();
  ScopedHandle job;
  if (options.containTree) {
    auto created = createKillOnCloseJob();
    if (!created) return Status::Error("cannot start " + exe + ": " + created.message());
    job = std::move(*created);
  }
  auto child = createChild(*plan, exe);
  if (!child) return child.status();
  if (options.containTree) {
    if (Status placed = placeInJob(job, *child, exe, assignToJob); !placed) return placed;
  }
  // The child holds its own copies now; closing ours lets each pipe end when the child's tree
  // has closed its copies.
  if (auto* reader = dynamic_cast<WinStdinReader*>(options.stdinPipe)) reader->close();
  if (auto* writer = asWinWriter(options.stdoutPipe)) writer->close();
  if (auto* writer = asWinWriter(options.stderrPipe)) writer->close();
  return std::unique_ptr<Process>(
      new WinProcess(std::move(child->process), std::move(job), child->pid));
}

Result<std::unique_ptr<Process>> launchProcess(const LaunchOptions& options) {
  return launchProcessWith(options, &::AssignProcessToJobObject);
}

Result<int> runTool(const std::string& name, const std::vector<std::string>& args) {
  auto path = findOnSearchPath(name);
  if (!path) return path.status();
  auto child = startWithNullStreams(*path, name, args, true);
  if (!child) return child.status();
  return waitForExit(child->process.get(), name);
}

Status startDetached(const std::string& executable, const std::vector<std::string>& args,
                     bool hideWindow) {
  std::wstring application;
  if (executable.find_first_of("\\/:") == std::string::npos) {
    auto found = findOnSearchPath(executable);
    if (!found) {
      return Status::Error(found.code(), "cannot start " + executable + ": " + found.message());
    }
    application = std::move(*found);
  } else {
    auto w = wide(executable);
    if (!w) return Status::Error("cannot start " + executable + ": path is not valid UTF-8");
    application = std::move(*w);
  }
  auto child = startWithNullStreams(application, executable, args, hideWindow);
  if (!child) return child.status();
  return Status::Ok();
}

}  // namespace kb::platform
