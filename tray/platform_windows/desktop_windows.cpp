// Desktop integration on Windows: the command line, the browser, launch at login through the
// Run value, and the installer launch. Each hands its work to a Windows tool or API.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_windows/desktop_windows_internal.h"
#include "platform_windows/win_util.h"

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
  return runReg({"add", kRunKey, "/v", kRunValue, "/t", "REG_SZ", "/d", "\"" + *exe + "\"", "/f"});
}

Status launchInstaller(const std::string& path, const std::vector<std::string>& arguments) {
  return startDetached(path, arguments, true);
}

}  // namespace platform
}  // namespace kb
