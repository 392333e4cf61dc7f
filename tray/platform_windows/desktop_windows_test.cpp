// Desktop integration against the real system: the command line as Windows splits it, the Run
// value through the real reg tool in this user's registry, and the installer launch.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform_windows/desktop_windows_internal.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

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

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // Works on this user's real Run key: whatever was there is put back afterwards.
  void SetUp() override {
    saved_ = runValue();
    restoreRunValue(std::nullopt);
  }
  void TearDown() override { restoreRunValue(saved_); }

 private:
  std::optional<std::wstring> saved_;
};

TEST_F(LaunchAtLoginTest, SwitchesTheRunValueThroughReg) {
  EXPECT_FALSE(launchAtLoginEnabled());

  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_TRUE(launchAtLoginEnabled());
  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  auto expected = win::wide("\"" + *exe + "\"");
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(runValue(), *expected);  // the path between two double quotes, nothing else

  // Switching on again replaces the value without asking.
  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_EQ(runValue(), *expected);

  ASSERT_TRUE(setLaunchAtLogin(false).ok());
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_EQ(runValue(), std::nullopt);

  // Deleting a value that is already gone fails, and changes nothing.
  Status again = setLaunchAtLogin(false);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("reg exited with status"), std::string::npos) << again.message();
  EXPECT_FALSE(launchAtLoginEnabled());
}

TEST_F(LaunchAtLoginTest, AnyValueOfThatNameCountsAsOn) {
  restoreRunValue(L"\"C:\\Other\\program.exe\" --flag");
  EXPECT_TRUE(launchAtLoginEnabled());
}

TEST(DesktopWindowsTest, InstallerStartsDetachedWithItsTwoArguments) {
  // A copy of this test program, at a path with blanks, stands in for the installer: started with
  // KB_TEST_CHILD set, it records its command line and exits.
  const std::string dir =
      tempDirectory() + "\\kb installer test " + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(makeDirectories(dir).ok());
  const std::string installer = dir + "\\Kestrelbay Setup.exe";
  const std::string record = dir + "\\command-line.txt";
  ASSERT_TRUE(
      ::CopyFileW(win::wide(*executablePath())->c_str(), win::wide(installer)->c_str(), FALSE));
  ASSERT_TRUE(setEnv("KB_TEST_CHILD", "record-command-line").ok());
  ASSERT_TRUE(setEnv("KB_TEST_RECORD_FILE", record).ok());
  const Status started = launchInstaller(installer, {"/SILENT", "/CLOSEAPPLICATIONS"});
  (void)setEnv("KB_TEST_CHILD", std::nullopt);
  (void)setEnv("KB_TEST_RECORD_FILE", std::nullopt);
  ASSERT_TRUE(started.ok()) << started.message();

  std::string seen;
  for (int i = 0; i < 1000 && seen.empty(); ++i) {
    ::Sleep(10);  // the detached installer is nobody's child: poll for what it wrote
    if (auto content = readFile(record); content.ok()) seen = *content;
  }
  EXPECT_EQ(seen, installer + "\x01/SILENT\x01/CLOSEAPPLICATIONS\x01");
  for (int i = 0; i < 100 && !removeFile(installer).ok(); ++i) ::Sleep(10);
  (void)removeFile(record);
  ::RemoveDirectoryW(win::wide(dir)->c_str());
}

TEST(DesktopWindowsTest, MissingInstallerGivesTheProcessCreationError) {
  Status s = launchInstaller(tempDirectory() + "\\no-such-dir-kb\\installer.exe",
                             {"/SILENT", "/CLOSEAPPLICATIONS"});
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
}

}  // namespace
}  // namespace kb::platform
