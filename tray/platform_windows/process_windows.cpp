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
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/win_util.h"

namespace kb::win {

// AssignProcessToJobObject's signature.
using JobAssigner = BOOL(WINAPI*)(HANDLE job, HANDLE process);
// Sets how launchProcess places a new child in its job and gives the previous setting. Only for
// tests, which stand in for a system that refuses: Wine places a process in a nested job in every
// case where Windows may refuse. Declared again by process_windows_test.cpp.
JobAssigner exchangeJobAssignerForTest(JobAssigner assigner);

}  // namespace kb::win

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

class WinPipeWriter final : public PipeWriter {
 public:
  explicit WinPipeWriter(ScopedFileHandle h) : h_(std::move(h)) {}
  HANDLE handle() const { return h_.get(); }
  bool open() const { return h_.valid(); }
  void close() { h_.reset(); }

 private:
  ScopedFileHandle h_;  // not inheritable; launchProcess hands an inheritable copy to the child
};

// ---- Creating processes ----

// Opens the null device with an inheritable handle.
Result<ScopedFileHandle> openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  ScopedFileHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr));
  if (!h) return windowsError("cannot open the null device");
  return h;
}

// An inheritable duplicate of a handle of this process, for one CreateProcess call.
Result<ScopedHandle> inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return windowsError("cannot pass a pipe to the child");
  }
  return ScopedHandle(copy);
}

struct ChildPlan {
  std::wstring application;  // full path of the program file
  std::wstring commandLine;
  const std::wstring* environment = nullptr;  // a double-NUL-terminated block, or the caller's
  std::wstring workingDirectory;              // empty: the caller's
  bool hideWindow = true;
  bool suspended = false;
  HANDLE stdIn = nullptr, stdOut = nullptr, stdErr = nullptr;  // inheritable handles
};

struct ChildHandles {
  ScopedHandle process;
  ScopedHandle thread;
  DWORD pid = 0;
};

// CreateProcessW with a handle list holding exactly the three standard handles.
Result<ChildHandles> createChild(const ChildPlan& plan, const std::string& displayName) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {plan.stdIn, plan.stdOut, plan.stdErr}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }

  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeMemory(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeMemory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return windowsError("cannot start " + displayName);
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return windowsError("cannot start " + displayName);
  }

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
  si.lpAttributeList = attributes;

  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (plan.suspended) flags |= CREATE_SUSPENDED;
  // A console program started hidden gets its console without a window. With a window, under
  // Wine, the console needs the desktop, whose process Wine then starts on demand as a child of
  // this one: it inherits this program's standard error and holds it open for as long as the
  // desktop lives, so a reader of that stream never sees its end. (Ignored for GUI programs.)
  if (plan.hideWindow) flags |= CREATE_NO_WINDOW;

  std::wstring commandLine = plan.commandLine;  // CreateProcessW may write into it
  void* environment = plan.environment ? const_cast<wchar_t*>(plan.environment->data()) : nullptr;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(plan.application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                        environment,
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

bool isRegularFile(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds a program in the directories of %PATH% only: never in the working directory or the
// program's own directory, and never through a relative entry of %PATH%. A name without an
// extension is tried with ".com" and ".exe", in that order, in each directory.
Result<std::wstring> findOnSearchPath(const std::string& name) {
  auto wname = wide(name);
  if (!wname || wname->empty()) return Status::Error("invalid program name: \"" + name + "\"");
  if (wname->find_first_of(L"\\/:") != std::wstring::npos) {
    if (isAbsolutePath(name, PathStyle::windows) && isRegularFile(*wname)) return *wname;
    return Status::Error(name + ": not found");
  }
  const std::size_t dot = wname->rfind(L'.');
  std::vector<std::wstring> candidates;
  if (dot != std::wstring::npos && dot > 0) candidates.push_back(*wname);
  candidates.push_back(*wname + L".com");
  candidates.push_back(*wname + L".exe");

  const std::string path = getEnv("PATH").value_or(std::string());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty() || !isAbsolutePath(dir, PathStyle::windows)) continue;
    auto wdir = wide(dir);
    if (!wdir) continue;
    if (wdir->back() != L'\\' && wdir->back() != L'/') wdir->push_back(L'\\');
    for (const std::wstring& candidate : candidates) {
      std::wstring full = *wdir + candidate;
      if (isRegularFile(full)) return full;
    }
  }
  return Status::Error(name + ": not found on the search path");
}

// Starts a program with its standard streams on the null device.
// `name` is the program as the caller gave it: the command line's first word and the name in
// errors.
Result<ChildHandles> startWithNullStreams(const std::wstring& application, const std::string& name,
                                          const std::vector<std::string>& args, bool hideWindow) {
  auto commandLine = wide(windowsCommandLine(name, args));
  if (!commandLine)
    return Status::Error("cannot start " + name + ": arguments are not valid UTF-8");
  auto in = openNullDevice(GENERIC_READ);
  if (!in) return in.status();
  auto out = openNullDevice(GENERIC_WRITE);
  if (!out) return out.status();
  auto err = openNullDevice(GENERIC_WRITE);
  if (!err) return err.status();
  ChildPlan plan;
  plan.application = application;
  plan.commandLine = std::move(*commandLine);
  plan.hideWindow = hideWindow;
  plan.stdIn = in->get();
  plan.stdOut = out->get();
  plan.stdErr = err->get();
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
    if (exited()) return alreadyFinished();
    if (!::TerminateProcess(process_.get(), static_cast<UINT>(exitCode))) {
      DWORD error = ::GetLastError();
      if (exited()) return alreadyFinished();
      return windowsError("cannot end process " + std::to_string(pid_), error);
    }
    return Status::Ok();
  }

  bool treeContained() const override { return static_cast<bool>(job_); }

  Status terminateTree() override {
    auto tool = runTool("taskkill", {"/PID", std::to_string(pid_), "/T", "/F"});
    if (tool.ok() && *tool == 0) return Status::Ok();
    // The tool is missing or failed: end the whole job when there is one, else the child alone.
    if (!job_) return terminate(1);
    const bool wasFinished = exited();
    // Also when the child itself is gone: what it started may still be running in the job.
    if (!::TerminateJobObject(job_.get(), 1) && !wasFinished) {
      return windowsError("cannot end the processes of " + std::to_string(pid_));
    }
    if (wasFinished) return alreadyFinished();
    return Status::Ok();
  }

 private:
  bool exited() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  Status alreadyFinished() const {
    return Status::Error("process already finished (" + std::to_string(pid_) + ")");
  }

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

WinPipeWriter* asWinWriter(PipeWriter* writer) { return dynamic_cast<WinPipeWriter*>(writer); }

// How launchProcess places a new child in its job: AssignProcessToJobObject, or what a test puts
// in its place.
std::atomic<win::JobAssigner> jobAssigner{&::AssignProcessToJobObject};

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

Result<std::unique_ptr<Process>> launchProcess(const LaunchOptions& options) {
  const std::string& exe = options.executable;
  auto application = wide(exe);
  if (!application || application->empty()) {
    return Status::Error("cannot start \"" + exe + "\": invalid program path");
  }
  auto commandLine = wide(windowsCommandLine(exe, options.args));
  if (!commandLine) return Status::Error("cannot start " + exe + ": arguments are not valid UTF-8");
  std::wstring environment;
  if (options.environment) {
    auto block = environmentBlock(*options.environment);
    if (!block) return Status::Error("cannot start " + exe + ": " + block.message());
    environment = std::move(*block);
  }
  std::wstring workingDirectory;
  if (!options.workingDirectory.empty()) {
    auto w = wide(options.workingDirectory);
    if (!w) return Status::Error("cannot start " + exe + ": working directory is not valid UTF-8");
    workingDirectory = std::move(*w);
  }

  // Standard handles: inheritable copies that live only for the CreateProcess call.
  auto in = openNullDevice(GENERIC_READ);
  if (!in) return in.status();
  ScopedFileHandle nullOut, nullErr;
  ScopedHandle pipeOut, pipeErr;
  auto streamHandle = [&](PipeWriter* writer, ScopedFileHandle& nullCopy,
                          ScopedHandle& pipeCopy) -> Result<HANDLE> {
    if (writer == nullptr) {
      auto n = openNullDevice(GENERIC_WRITE);
      if (!n) return n.status();
      nullCopy = std::move(*n);
      return nullCopy.get();
    }
    WinPipeWriter* w = asWinWriter(writer);
    if (w == nullptr || !w->open())
      return Status::Error("cannot start " + exe + ": pipe is closed");
    auto copy = inheritableCopy(w->handle());
    if (!copy) return copy.status();
    pipeCopy = std::move(*copy);
    return pipeCopy.get();
  };
  auto out = streamHandle(options.stdoutPipe, nullOut, pipeOut);
  if (!out) return out.status();
  auto err = (options.stderrPipe != nullptr && options.stderrPipe == options.stdoutPipe)
                 ? Result<HANDLE>(*out)
                 : streamHandle(options.stderrPipe, nullErr, pipeErr);
  if (!err) return err.status();

  ScopedHandle job;
  if (options.containTree) {
    auto j = createKillOnCloseJob();
    if (!j) return Status::Error("cannot start " + exe + ": " + j.message());
    job = std::move(*j);
  }

  ChildPlan plan;
  plan.application = std::move(*application);
  plan.commandLine = std::move(*commandLine);
  plan.environment = options.environment ? &environment : nullptr;
  plan.workingDirectory = std::move(workingDirectory);
  plan.hideWindow = options.hideWindow;
  plan.suspended = options.containTree;
  plan.stdIn = in->get();
  plan.stdOut = *out;
  plan.stdErr = *err;
  auto child = createChild(plan, exe);
  if (!child) return child.status();

  if (options.containTree) {
    // The child has not run yet: everything it starts will belong to the job. The system refuses
    // when this program already runs in a job that does not allow another inside it (Windows 7
    // allows none; later versions refuse when either job sets UI limits): the child then runs
    // on its own, and treeContained() says so.
    if (!jobAssigner.load()(job.get(), child->process.get())) job.reset();
    if (::ResumeThread(child->thread.get()) == static_cast<DWORD>(-1)) {
      Status failure = windowsError("cannot start " + exe);
      ::TerminateProcess(child->process.get(), 1);
      ::WaitForSingleObject(child->process.get(), INFINITE);
      return failure;
    }
  }

  // The child holds its own copies now; closing ours lets each pipe end when the child's tree
  // has closed its copies.
  if (auto* w = asWinWriter(options.stdoutPipe)) w->close();
  if (auto* w = asWinWriter(options.stderrPipe)) w->close();

  return std::unique_ptr<Process>(
      new WinProcess(std::move(child->process), std::move(job), child->pid));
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
    if (!found) return Status::Error("cannot start " + executable + ": " + found.message());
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

namespace kb::win {

JobAssigner exchangeJobAssignerForTest(JobAssigner assigner) {
  return platform::jobAssigner.exchange(assigner);
}

}  // namespace kb::win
