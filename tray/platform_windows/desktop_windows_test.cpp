// What only the Win32 backend promises of the desktop facilities (the shared promises:
// platform/desktop_test.cpp): the command line as Windows splits it and the Run value written
// through the real reg tool in this user's registry. Also the contract tests' desktop sandbox.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform_windows/desktop_windows_internal.h"
#include "platform_windows/util_windows.h"
#include "support/platform/contract_test_support.h"

namespace kb::test {
namespace {

// The data of the Run value "Kestrelbay", or nullopt when it does not exist.
std::optional<std::wstring> runValue() {
  wchar_t data[2048];
  DWORD size = sizeof(data);
  LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"Kestrelbay", RRF_RT_REG_SZ, nullptr, data, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(data);
}

void restoreRunValue(const std::optional<std::wstring>& saved) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (saved) {
    ::RegSetValueExW(key, L"Kestrelbay", 0, REG_SZ, reinterpret_cast<const BYTE*>(saved->c_str()),
                     static_cast<DWORD>((saved->size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, L"Kestrelbay");
  }
  ::RegCloseKey(key);
}

}  // namespace

// The registry can't be redirected for the reg tool, a process of its own: the user's Run value is
// kept aside and put back afterwards.
struct DesktopSandbox::State {
  std::optional<std::wstring> saved = runValue();
  State() { restoreRunValue(std::nullopt); }
  ~State() { restoreRunValue(saved); }
};

DesktopSandbox::DesktopSandbox() : state_(std::make_unique<State>()) {}
DesktopSandbox::~DesktopSandbox() = default;

}  // namespace kb::test

namespace kb::platform {
namespace {

using test::restoreRunValue;
using test::runValue;

// Arguments that the quoting must carry through CommandLineToArgvW unchanged.
TEST(DesktopWindowsTest, AwkwardArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> args = {
      "--smoke-test",
      "",
      " ",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing backslash\\",
      "C:\\Program Files\\Kestrelbay\\",
      "\\\\server\\share\\dir\\",
      "back\\\\\"quote",
      "\\\"",
      "a\\\\b",
      "url.dll,FileProtocolHandler",
      "http://127.0.0.1:4280/?a=1&b=\"2\"",
      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7",  // été 日本 and a camera
  };
  for (const std::string& program : {std::string("C:\\Apps\\Tray\\tray.exe"),
                                     std::string("C:\\Program Files\\Tray\\tray.exe")}) {
    auto line = win::wide(windowsCommandLine(program, args));
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(win::argumentsFromCommandLine(line->c_str()), args)
        << windowsCommandLine(program, args);
  }
  // Only the program's name: no arguments.
  EXPECT_TRUE(win::argumentsFromCommandLine(L"\"C:\\Program Files\\Tray\\tray.exe\"").empty());
}

class LaunchAtLoginTest : public ::testing::Test {
 private:
  test::DesktopSandbox sandbox_;  // works on this user's real Run key, put back afterwards
};

TEST_F(LaunchAtLoginTest, SwitchesTheRunValueThroughReg) {
  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  auto expected = win::wide("\"" + *exe + "\"");
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(runValue(), *expected);  // the path between two double quotes, nothing else

  // Switching on again replaces the value without asking.
  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_EQ(runValue(), *expected);

  ASSERT_TRUE(setLaunchAtLogin(false).ok());
  EXPECT_EQ(runValue(), std::nullopt);

  // Deleting a value that is already gone fails with the tool's status.
  Status again = setLaunchAtLogin(false);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("reg exited with status"), std::string::npos) << again.message();
}

// What the Run value names for a program at each place: the installation's launcher only for
// the installed program (or the previous version an update set aside), and only when the
// launcher is a file.
TEST(DesktopWindowsTest, RunValueStartsTheLauncherOfAnInstallation) {
  test::TempDir dir;
  const std::string programs = dir.file("Programs of o'neil & co 100%");
  const std::string launcher = programs + "\\Kestrelbay.exe";
  const std::string installed = programs + "\\Kestrelbay\\Kestrelbay.exe";
  ASSERT_TRUE(makeDirectories(programs).ok());
  enum class Launcher { file, folder, missing };
  const struct {
    std::string program;
    Launcher launcher;
    std::string expected;
  } cases[] = {
      {installed, Launcher::file, launcher},
      {programs + "\\Kestrelbay.old\\Kestrelbay.exe", Launcher::file, launcher},
      {programs + "\\KESTRELBAY\\kestrelbay.EXE", Launcher::file, programs + "\\KESTRELBAY.exe"},
      {installed, Launcher::folder, installed},
      {installed, Launcher::missing, installed},
      {programs + "\\Kestrelbay\\Other.exe", Launcher::file, programs + "\\Kestrelbay\\Other.exe"},
      {programs + "\\Kestrelbay.new\\Kestrelbay.exe", Launcher::file,
       programs + "\\Kestrelbay.new\\Kestrelbay.exe"},
  };
  for (const auto& c : cases) {
    ::DeleteFileW(win::wide(launcher)->c_str());
    ::RemoveDirectoryW(win::wide(launcher)->c_str());
    if (c.launcher == Launcher::file) {
      ASSERT_TRUE(writeFile(launcher, "MZ").ok());
    } else if (c.launcher == Launcher::folder) {
      ASSERT_TRUE(makeDirectories(launcher).ok());
    }
    EXPECT_EQ(win::autostartProgram(c.program), c.expected)
        << c.program << " with launcher case " << static_cast<int>(c.launcher);
  }
}

// The installed program, turning launch at login on, makes the Run value start the launcher.
TEST_F(LaunchAtLoginTest, InstalledProgramsRunValueStartsTheLauncher) {
  test::TempDir dir;
  const std::string programs = dir.file("Programs of o'neil & co 100%");
  const std::string program = programs + "\\Kestrelbay\\Kestrelbay.exe";
  const std::string launcher = programs + "\\Kestrelbay.exe";
  ASSERT_TRUE(makeDirectories(programs + "\\Kestrelbay").ok());
  ASSERT_TRUE(test::copyThisProgram(program));
  ASSERT_TRUE(writeFile(launcher, "MZ").ok());
  LaunchOptions options = test::childOptions("launch-at-login");
  options.executable = program;
  const test::Outcome outcome = test::runToEnd(options);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  auto expected = win::wide("\"" + launcher + "\"");
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(runValue(), *expected);
}

TEST_F(LaunchAtLoginTest, AnyValueOfThatNameCountsAsOn) {
  restoreRunValue(L"\"C:\\Other\\program.exe\" --flag");
  EXPECT_TRUE(launchAtLoginEnabled());
}

}  // namespace
}  // namespace kb::platform
