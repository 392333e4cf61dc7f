#include <sys/stat.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform_posix/posix_test_support.h"
#include "platform_posix/posix_util.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;

TEST(Desktop, CommandLineArgumentsDropTheProgramName) {
  char program[] = "kestrelbay";
  char first[] = "--smoke-test";
  char second[] = "two words";
  char* argv[] = {program, first, second, nullptr};
  EXPECT_EQ(commandLineArguments(3, argv), (std::vector<std::string>{"--smoke-test", "two words"}));
  EXPECT_TRUE(commandLineArguments(1, argv).empty());
}

TEST(Desktop, SingleInstanceLockInTheRuntimeDirectory) {
  TempDir runtime;
  TempDir fallback;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  Result<std::unique_ptr<InstanceGuard>> first = acquireSingleInstance(fallback.path());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(pathExists(runtime.file("kestrelbay-tray.lock")));
  EXPECT_FALSE(pathExists(fallback.file("kestrelbay-tray.lock")));

  Result<std::unique_ptr<InstanceGuard>> second = acquireSingleInstance(fallback.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "Kestrelbay tray is already running");

  first->reset();  // released
  Result<std::unique_ptr<InstanceGuard>> again = acquireSingleInstance(fallback.path());
  EXPECT_TRUE(again.ok()) << again.message();
}

TEST(Desktop, SingleInstanceFallsBackToTheGivenDirectory) {
  TempDir base;
  const std::string fallback = base.file("data/Kestrelbay");
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  Result<std::unique_ptr<InstanceGuard>> first = acquireSingleInstance(fallback);
  ASSERT_TRUE(first.ok()) << first.message();
  struct stat st {};
  ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(pathExists(fallback + "/kestrelbay-tray.lock"));
  EXPECT_EQ(acquireSingleInstance(fallback).message(), "Kestrelbay tray is already running");

  test::writeTextFile(base.file("file"), "x");
  EXPECT_THAT(acquireSingleInstance(base.file("file/sub")).message(), HasSubstr("Not a directory"));
}

TEST(Desktop, FatalErrorGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  showFatalError("Kestrelbay could not start", "server missing: /opt/kb/dist/server.js");
  showFatalError("Title", std::string("with\0nul", 8));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kestrelbay could not start\nserver missing: /opt/kb/dist/server.js\n");
}

TEST(Desktop, DesktopEntryExecQuoting) {
  const struct {
    std::string path;
    std::string exec;
  } cases[] = {
      {"/opt/kb/tray", R"("/opt/kb/tray")"},
      {"/home/u/My Apps/tray", R"("/home/u/My Apps/tray")"},
      {"/a$b`c\"d", R"("/a\\$b\\`c\\"d")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/tray", R"("/100%%/tray")"},
      {"/new\nline\ttab", R"("/new\nline\ttab")"},
      {"/caf\xc3\xa9/tray", "\"/caf\xc3\xa9/tray\""},
  };
  for (const auto& c : cases) {
    Result<std::string> exec = posix::desktopExecValue(c.path);
    ASSERT_TRUE(exec.ok()) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  EXPECT_FALSE(posix::desktopExecValue("/bell\a").ok());
  EXPECT_FALSE(posix::desktopExecValue("/bad\xff").ok());
}

TEST(Desktop, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path());
  const std::string entry = config.file("autostart/kestrelbay.desktop");
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_FALSE(setLaunchAtLogin(false).ok()) << "switching off needs an entry to remove";

  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_TRUE(launchAtLoginEnabled());
  const std::string exe = executablePath().value();
  EXPECT_EQ(test::readTextFile(entry),
            "[Desktop Entry]\nType=Application\nName=Kestrelbay\nExec=\"" + exe +
                "\"\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(setLaunchAtLogin(true).ok()) << "switching on again replaces the entry";

  ASSERT_TRUE(setLaunchAtLogin(false).ok());
  EXPECT_FALSE(launchAtLoginEnabled());
  EXPECT_FALSE(pathExists(entry));
}

TEST(Desktop, LaunchAtLoginUsesHomeWithoutXdgConfigHome) {
  TempDir home;
  ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv env("HOME", home.path());
  test::writeTextFile(home.file(".config"), "a file where the directory should be");
  EXPECT_FALSE(setLaunchAtLogin(true).ok());
  EXPECT_FALSE(launchAtLoginEnabled());
  ASSERT_EQ(::unlink(home.file(".config").c_str()), 0);
  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  EXPECT_TRUE(pathExists(home.file(".config/autostart/kestrelbay.desktop")));
}

TEST(Desktop, OpenUrlAndInstallerHandTheirArgumentsOver) {
  TempDir dir;
  test::Fifo fifo(dir.file("report"));
  const std::string reporter =
      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + fifo.path() + "'\n";
  test::writeTextFile(dir.file("xdg-open"), reporter, 0755);
  {
    ScopedEnv path("PATH", dir.path());
    ASSERT_TRUE(openUrl("http://127.0.0.1:4280").ok());
    EXPECT_EQ(fifo.readReport(), "[http://127.0.0.1:4280]");
  }
  {
    ScopedEnv path("PATH", dir.file("empty"));
    EXPECT_THAT(openUrl("http://127.0.0.1:4280").message(), HasSubstr("xdg-open"));
  }

  ASSERT_TRUE(makeDirectories(dir.file("my updates")).ok());
  const std::string installer = dir.file("my updates/Kestrelbay-1.0.3.exe");
  test::writeTextFile(installer, reporter, 0755);
  ASSERT_TRUE(launchInstaller(installer, {"/SILENT", "/CLOSEAPPLICATIONS"}).ok());
  EXPECT_EQ(fifo.readReport(), "[/SILENT][/CLOSEAPPLICATIONS]");

  ASSERT_EQ(::chmod(installer.c_str(), 0644), 0);
  const Status s = launchInstaller(installer, {"/SILENT", "/CLOSEAPPLICATIONS"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr(installer));
}

}  // namespace
}  // namespace kb::platform
