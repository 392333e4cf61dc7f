// Desktop integration on Windows: the command line, the browser, launch at login through the
// Run value, and the installer launch. Each hands its work to a Windows tool or API.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/desktop_windows_internal.h"
#include "platform_windows/util_windows.h"

namespace kb {
namespace win {

std::vector<std::string> argumentsFromCommandLine(const wchar_t* commandLine) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(commandLine, &count);
  const ScopedLocalMemory argvMemory(argv);  // one allocation holds the array and its texts
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  return args;
}

std::string autostartProgram(const std::string& executable) {
  constexpr std::string_view kProgram = "\\Kestrelbay.exe";
  constexpr std::string_view kSetAside = ".old";
  if (executable.size() <= kProgram.size() ||
      !equalsIgnoreCase(std::string_view(executable).substr(executable.size() - kProgram.size()),
                        kProgram)) {
    return executable;
  }
  std::string folder = executable.substr(0, executable.size() - kProgram.size());
  if (folder.size() > kSetAside.size() &&
      equalsIgnoreCase(std::string_view(folder).substr(folder.size() - kSetAside.size()),
                       kSetAside)) {
    folder.resize(folder.size() - kSetAside.size());
  }
  if (folder.empty() || folder.back() == '\\' || folder.back() == ':') return executable;
  const std::string launcher = folder + ".exe";
  const Result<std::wstring> wideLauncher = wide(launcher);
  if (!wideLauncher) return executable;
  const DWORD attributes = ::GetFileAttributesW(wideLauncher->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return executable;
  }
  return launcher;
}

}  // namespace win

namespace platform {
namespace {

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kRunValue[] = "Kestrelbay";

// Runs reg with the arguments; success exactly when it started and exited with status 0.
Status runReg(const std::vector<std::string>& args) {
  Result<int> status = runTool("reg", args);
  if (!status) return status.status();
  if (*status != 0) return Status::Error("reg exited with status " + std::to_string(*status));
  return Status::Ok();
}

}  // namespace

void initProcess() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The command line itself, not argv: the C runtime's argv is in the ANSI code page.
  const wchar_t* line = ::GetCommandLineW();
  if (line != nullptr && *line != L'\0') return win::argumentsFromCommandLine(line);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Status openUrl(const std::string& url) {
  // The launcher's window is not hidden: the handler may need to show the browser.
  return startDetached("rundll32", {"url.dll,FileProtocolHandler", url}, false);
}

bool launchAtLoginEnabled() { return runReg({"query", kRunKey, "/v", kRunValue}).ok(); }

Status setLaunchAtLogin(bool enable) {
  if (!enable) return runReg({"delete", kRunKey, "/v", kRunValue, "/f"});
  Result<std::string> exe = executablePath();
  if (!exe) return exe.status();
  const std::string program = win::autostartProgram(*exe);
  return runReg(
      {"add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d", "\"" + program + "\"", "/f"});
}

namespace {

// Held with read sharing only: nobody can write, replace or delete the file until it is
// closed, which is after its process exists (process creation opens it for execution, which
// read sharing allows).
class WinInstallerFile final : public InstallerFile {
 public:
  WinInstallerFile(win::ScopedFileHandle file, std::string path, InstallerUse use)
      : file_(std::move(file)), path_(std::move(path)), use_(use) {}

  Result<std::size_t> read(char* data, std::size_t size) override {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(file_.get(), data, ask, &n, nullptr)) {
      return win::windowsError("cannot read " + path_);
    }
    return static_cast<std::size_t>(n);
  }

  Status launch(const std::vector<std::string>& arguments) override {
    if (use_ != InstallerUse::run) {
      return Status::Error("cannot start " + path_ +
                           ": the installer was opened only to be checked");
    }
    return startDetached(path_, arguments, true);
  }

 private:
  win::ScopedFileHandle file_;
  const std::string path_;
  const InstallerUse use_;
};

}  // namespace

Result<std::unique_ptr<InstallerFile>> openInstaller(const std::string& path, InstallerUse use) {
  auto w = win::wide(path);
  if (!w || path.empty() || path.find('\0') != std::string::npos) {
    return Status::Error("cannot open " + path + ": not a valid path");
  }
  // A symbolic link or junction is opened as itself, and then refused below.
  win::ScopedFileHandle file(
      ::CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return win::windowsError("cannot open " + path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return win::windowsError("cannot open " + path);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Status::Error("cannot open " + path + ": not a regular file");
  }
  return std::unique_ptr<InstallerFile>(new WinInstallerFile(std::move(file), path, use));
}

}  // namespace platform
}  // namespace kb
