// What only the POSIX backend promises of the desktop facilities (the shared promises:
// platform/desktop_test.cpp): argv, where the instance lock lies, standard error for the fatal
// error, the XDG autostart entry and xdg-open. Also the contract tests' desktop sandbox.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"
#include "support/platform/contract_test_support.h"
#include "support/platform_posix/posix_test_support.h"

namespace kb::test {

struct DesktopSandbox::State {
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.file("runtime")};
  ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
  State() { EXPECT_TRUE(platform::makeDirectories(dir.file("runtime")).ok()); }
};

DesktopSandbox::DesktopSandbox() : state_(std::make_unique<State>()) {}
DesktopSandbox::~DesktopSandbox() = default;

}  // namespace kb::test

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;

TEST(DesktopPosix, CommandLineArgumentsDropTheProgramName) {
  char program[] = "kestrelbay";
  char first[] = "--smoke-test";
  char second[] = "two words";
  char* argv[] = {program, first, second, nullptr};
  EXPECT_EQ(commandLineArguments(3, argv), (std::vector<std::string>{"--smoke-test", "two words"}));
  EXPECT_TRUE(commandLineArguments(1, argv).empty());
}

TEST(DesktopPosix, SingleInstanceLockInTheRuntimeDirectory) {
  TempDir runtime;
  TempDir fallback;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  Result<std::unique_ptr<InstanceGuard>> first = acquireSingleInstance(fallback.path());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(pathExists(runtime.file("kestrelbay-tray.lock")));
  EXPECT_FALSE(pathExists(fallback.file("kestrelbay-tray.lock")));

  EXPECT_EQ(acquireSingleInstance(fallback.path()).message(), "Kestrelbay tray is already running")
      << "the lock in the runtime directory is the one that counts";
}

TEST(DesktopPosix, SingleInstanceFallsBackToTheGivenDirectory) {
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

// A lock folder that others may write to, or that another user owns, could hold a lock of
// theirs that keeps the program from starting: it is refused, wherever the lock would lie.
TEST(DesktopPosix, SingleInstanceRefusesAFolderOthersCanChange) {
  TempDir base;
  const std::string dir = base.file("locks");
  ASSERT_TRUE(makeDirectories(dir).ok());
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  for (const std::optional<std::string>& runtimeDir :
       {std::optional<std::string>(dir), std::optional<std::string>()}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtimeDir);
    Result<std::unique_ptr<InstanceGuard>> guard = acquireSingleInstance(dir);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.status().code(), StatusCode::failed_precondition);
    EXPECT_EQ(guard.message(), "lock folder " + dir + " can't be used: " + dir +
                                   " can be written by its group or by others (mode 0777)");
    EXPECT_FALSE(pathExists(dir + "/kestrelbay-tray.lock"));
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  if (::chown(dir.c_str(), 12345, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "changing an owner needs root";
  }
  ScopedEnv env("XDG_RUNTIME_DIR", dir);
  EXPECT_THAT(acquireSingleInstance(base.file("unused")).message(),
              HasSubstr("belongs to another user (uid 12345)"));
}

TEST(DesktopPosix, FatalErrorGoesToStandardError) {
  ::testing::internal::CaptureStderr();
  showFatalError("Kestrelbay could not start", "server missing: /opt/kb/dist/server.js");
  showFatalError("Title", std::string("with\0nul", 8));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kestrelbay could not start\nserver missing: /opt/kb/dist/server.js\n");
}

// The Linux installer's Exec value for a path (desktop_exec of installer/linux/setup.sh, run on
// its own), or nothing when it refuses the path.
std::optional<std::string> installerExecValue(const std::string& path) {
  LaunchOptions options;
  options.executable = "/bin/bash";
  options.args = {"-c",
                  "eval \"$(sed -n '/^desktop_string() {/,/^}/p; /^desktop_exec() {/,/^}/p' "
                  "\"$0\")\" && desktop_exec \"$1\"",
                  KB_LINUX_SETUP_SCRIPT, path};
  const test::Outcome run = test::runToEnd(options);
  EXPECT_EQ(run.err, "") << path;
  if (run.status != 0) return std::nullopt;
  return run.out;
}

// The one rule of an Exec value, which the program follows for its autostart entry and the
// installer for the menu entry (and the autostart entry's Exec line): both give the same bytes
// for a path, and both refuse a path with a control character other than a line feed, a tab or
// a carriage return.
TEST(DesktopPosix, DesktopEntryExecQuoting) {
  const struct {
    std::string path;
    std::optional<std::string> exec;  // none: refused
  } cases[] = {
      {"/opt/kb/tray", R"("/opt/kb/tray")"},
      {"/home/u/My Apps/tray", R"("/home/u/My Apps/tray")"},
      {"/a$b`c\"d", R"("/a\\$b\\`c\\"d")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/tray", R"("/100%%/tray")"},
      {"/new\nline\ttab", R"("/new\nline\ttab")"},
      {"/carriage\rreturn", R"("/carriage\rreturn")"},
      {"/caf\xc3\xa9/tray", "\"/caf\xc3\xa9/tray\""},
      {"/bell\a", std::nullopt},
      {"/del\x7f", std::nullopt},
      {"/escape\x1b[0m", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::string> exec = posix::desktopExecValue(c.path);
    if (c.exec) {
      ASSERT_TRUE(exec.ok()) << c.path << ": " << exec.message();
      EXPECT_EQ(*exec, *c.exec) << c.path;
    } else {
      EXPECT_FALSE(exec.ok()) << c.path;
    }
    EXPECT_EQ(installerExecValue(c.path), c.exec) << "the installer, for " << c.path;
  }
  // A path that is not UTF-8 the program can't name in an entry; the installer takes its home
  // as it is.
  EXPECT_FALSE(posix::desktopExecValue("/bad\xff").ok());
}

TEST(DesktopPosix, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  TempDir config;
  ScopedEnv env("XDG_CONFIG_HOME", config.path());
  const std::string entry = config.file("autostart/kestrelbay.desktop");
  ASSERT_TRUE(setLaunchAtLogin(true).ok());
  const std::string exe = executablePath().value();
  EXPECT_EQ(test::readTextFile(entry),
            "[Desktop Entry]\nType=Application\nName=Kestrelbay\nExec=\"" + exe +
                "\"\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(setLaunchAtLogin(false).ok());
  EXPECT_FALSE(pathExists(entry));
}

// What the autostart entry names for a program at each place: the installation's launcher
// only for the installed program (or the previous version an update set aside), and only when
// the launcher is an executable file.
TEST(DesktopPosix, AutostartEntryStartsTheLauncherOfAnInstallation) {
  TempDir dir;
  const std::string home = dir.file("home of \"o'neil\" $USER 100%");
  const std::string launcher = home + "/.local/bin/kestrelbay";
  const std::string installed = home + "/.local/lib/kestrelbay/kestrelbay";
  const std::string setAside = home + "/.local/lib/.kestrelbay.old/kestrelbay";
  enum class Launcher { executable, notExecutable, folder, missing };
  const struct {
    std::string program;
    Launcher launcher;
    std::string expected;
  } cases[] = {
      {installed, Launcher::executable, launcher},
      {setAside, Launcher::executable, launcher},
      {installed, Launcher::notExecutable, installed},
      {installed, Launcher::folder, installed},
      {installed, Launcher::missing, installed},
      {home + "/.local/lib/kestrelbay/kestrelbay-tray", Launcher::executable,
       home + "/.local/lib/kestrelbay/kestrelbay-tray"},
      {home + "/.local/lib/other/kestrelbay", Launcher::executable,
       home + "/.local/lib/other/kestrelbay"},
      {home + "/.local/libs/kestrelbay/kestrelbay", Launcher::executable,
       home + "/.local/libs/kestrelbay/kestrelbay"},
      {home + "/build/kestrelbay/kestrelbay", Launcher::executable,
       home + "/build/kestrelbay/kestrelbay"},
  };
  ASSERT_TRUE(makeDirectories(home + "/.local/bin").ok());
  for (const auto& c : cases) {
    ::unlink(launcher.c_str());
    ::rmdir(launcher.c_str());
    switch (c.launcher) {
      case Launcher::executable:
        test::writeTextFile(launcher, "#!/bin/sh\n", 0755);
        break;
      case Launcher::notExecutable:
        test::writeTextFile(launcher, "#!/bin/sh\n", 0644);
        break;
      case Launcher::folder:
        ASSERT_EQ(::mkdir(launcher.c_str(), 0755), 0);
        break;
      case Launcher::missing:
        break;
    }
    EXPECT_EQ(posix::autostartProgram(c.program), c.expected)
        << c.program << " with launcher case " << static_cast<int>(c.launcher);
  }
}

// The installed program, turning launch at login on, writes an entry that runs the launcher,
// quoted so that a home folder with spaces, quotes, a dollar sign and a percent sign reads back
// as that path.
TEST(DesktopPosix, InstalledProgramsAutostartEntryRunsTheLauncher) {
  TempDir dir;
  const std::string home = dir.file("home of \"o'neil\" $USER 100%");
  const std::string program = home + "/.local/lib/kestrelbay/kestrelbay";
  const std::string launcher = home + "/.local/bin/kestrelbay";
  ASSERT_TRUE(makeDirectories(dirName(program, PathStyle::posix)).ok());
  ASSERT_TRUE(makeDirectories(dirName(launcher, PathStyle::posix)).ok());
  ASSERT_TRUE(test::copyThisProgram(program));
  test::writeTextFile(launcher, "#!/bin/sh\n", 0755);
  ScopedEnv config("XDG_CONFIG_HOME", home + "/.config");
  LaunchOptions options = test::childOptions("launch-at-login");
  options.executable = program;
  const test::Outcome outcome = test::runToEnd(options);
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_EQ(test::readTextFile(home + "/.config/autostart/kestrelbay.desktop"),
            "[Desktop Entry]\nType=Application\nName=Kestrelbay\n"
            "Exec=\"" +
                dir.path() +
                R"(/home of \\"o'neil\\" \\$USER 100%%/.local/bin/kestrelbay")"
                "\nX-GNOME-Autostart-enabled=true\n");
}

TEST(DesktopPosix, LaunchAtLoginUsesHomeWithoutXdgConfigHome) {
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

TEST(DesktopPosix, OpenUrlHandsTheUrlToXdgOpenAndInstallersNeedTheirMode) {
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
  test::writeTextFile(installer, reporter, 0644);
  {
    auto held = openInstaller(installer, InstallerUse::run);
    ASSERT_TRUE(held.ok()) << held.message();
    const Status s = (*held)->launch({"/SILENT", "/CLOSEAPPLICATIONS"});
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr(installer));
  }
  // A script installer (a self-extracting archive is one) runs from the held descriptor: its
  // interpreter opens /proc/self/fd/3 again, so that descriptor must reach it open.
  ASSERT_EQ(::chmod(installer.c_str(), 0700), 0);
  {
    auto held = openInstaller(installer, InstallerUse::run);
    ASSERT_TRUE(held.ok()) << held.message();
    ASSERT_TRUE((*held)->launch({"/SILENT", "/CLOSEAPPLICATIONS"}).ok());
    EXPECT_EQ(fifo.readReport(), "[/SILENT][/CLOSEAPPLICATIONS]");
  }
}

// Reads the held installer to its end.
std::string readAll(InstallerFile& file) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const Result<std::size_t> n = file.read(buffer, sizeof buffer);
    if (!n.ok()) {
      ADD_FAILURE() << n.message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Another process of this user changes the installer's first bytes in place, without replacing
// the file: what was read is what runs, or (where no sealed copy can be made) at least the log
// is told that it may not be.
TEST(DesktopPosix, TheInstallerThatRunsIsTheOneReadEvenIfItsFileIsRewrittenInPlace) {
  TempDir dir;
  test::Fifo fifo(dir.file("report"));
  const std::string checked = "#!/bin/sh\necho checked > '" + fifo.path() + "'\n";
  const std::string changed = "#!/bin/sh\necho CHANGED > '" + fifo.path() + "'\n";
  ASSERT_EQ(checked.size(), changed.size());
  const std::string installer = dir.file("Kestrelbay-1.0.3.exe");
  const auto rewriteInPlace = [&] {
    const int fd = ::open(installer.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0),
              static_cast<ssize_t>(changed.size()));
    ::close(fd);
    ASSERT_EQ(test::readTextFile(installer), changed) << "the file itself did change";
  };

  test::writeTextFile(installer, checked, 0700);
  {
    auto held = openInstaller(installer, InstallerUse::run);
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_EQ((*held)->fallbackNote(), "");
    EXPECT_EQ(readAll(**held), checked);
    rewriteInPlace();
    ASSERT_TRUE((*held)->launch({"/SILENT"}).ok());
    EXPECT_EQ(fifo.readReport(), "checked\n");
  }

  // Where the system refuses memfd_create, the file itself is held, and the note says so.
  test::writeTextFile(installer, checked, 0700);
  std::optional<Result<std::unique_ptr<InstallerFile>>> fallback;
  ASSERT_TRUE(test::runWithSystemCallRefused(
      SYS_memfd_create, EPERM, [&] { fallback = openInstaller(installer, InstallerUse::run); }));
  ASSERT_TRUE(fallback && fallback->ok()) << fallback->message();
  auto& held = **fallback;
  EXPECT_THAT(held->fallbackNote(), HasSubstr(installer));
  EXPECT_THAT(held->fallbackNote(), HasSubstr("memfd_create"));
  EXPECT_EQ(readAll(*held), checked);
  ASSERT_TRUE(held->launch({"/SILENT"}).ok());
  EXPECT_EQ(fifo.readReport(), "checked\n");

  // Opened only to be checked, it does not start.
  auto checkOnly = openInstaller(installer, InstallerUse::check);
  ASSERT_TRUE(checkOnly.ok()) << checkOnly.message();
  EXPECT_EQ(readAll(**checkOnly), checked);
  EXPECT_FALSE((*checkOnly)->launch({"/SILENT"}).ok());
}

TEST(DesktopPosix, InstallerAndPartialFileRefuseSymbolicLinks) {
  TempDir dir;
  const std::string target = dir.file("elsewhere");
  test::writeTextFile(target, "someone else's file", 0700);
  const std::string link = dir.file("Kestrelbay-1.0.3.exe");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(openInstaller(link, InstallerUse::run).ok());
  const std::string dangling = dir.file("Kestrelbay-1.0.3.exe.part");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(createNewFile(dangling).ok());
  EXPECT_FALSE(createNewFile(link).ok());
  EXPECT_FALSE(pathExists(dir.file("nowhere")));
  EXPECT_EQ(test::readTextFile(target), "someone else's file");
}

// What a peer that is not the program's own client sends and gets: the bytes that came back
// before the listener closed the connection, or nullopt when it could not connect or no end
// came within 5 seconds.
std::optional<std::string> rawExchange(const std::string& socketPath, const std::string& send) {
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  timeval limit{5, 0};  // a listener that neither answers nor closes fails the test, not hangs it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The listener may drop the connection before the request is written: no SIGPIPE for that.
  if (::send(fd.get(), send.data(), send.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
      errno != ECONNRESET) {
    return std::nullopt;
  }
  std::string got;
  char buf[64];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A listener that closes with the request unread resets the connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n < 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(DesktopPosix, InstanceSocketIsPrivateBesideTheLock) {
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
  const std::string path = runtime.file("kestrelbay-tray.sock");
  auto answer = [](const std::string& r) { return r == "open" ? "opened" : std::string(); };
  // A name left by a tray that ended without clean-up is replaced: a plain file, then a socket
  // nobody listens on.
  test::writeTextFile(path, "left over");
  {
    auto listener = listenForInstanceRequests("", answer);
    ASSERT_TRUE(listener.ok()) << listener.message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(rawExchange(path, "open\n"), "opened\n");
    // Requests that are not one short word on one line get no answer.
    for (const std::string bad : {"open", "open\nopen\n", "opened-too-long\n", "OPEN\n"}) {
      EXPECT_EQ(rawExchange(path, bad), "") << bad;
    }
  }
  EXPECT_FALSE(pathExists(path)) << "the listener's name goes with it";
  {
    posix::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  auto listener = listenForInstanceRequests("", answer);
  ASSERT_TRUE(listener.ok()) << listener.message();
  const Result<std::string> opened = sendInstanceRequest("", "open", std::chrono::seconds(2));
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(*opened, "opened");
  listener->reset();

  // A directory that others may write to could have the name replaced under the listener.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0777), 0);
  const auto shared = listenForInstanceRequests("", answer);
  EXPECT_THAT(shared.message(), HasSubstr("is not a directory that only this user can write to"));
  EXPECT_FALSE(pathExists(path));
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  // A path beyond what a Unix socket address holds.
  ScopedEnv deep("XDG_RUNTIME_DIR", runtime.path() + "/" + std::string(120, 'd'));
  EXPECT_THAT(listenForInstanceRequests("", answer).message(), HasSubstr("too long"));
  EXPECT_THAT(sendInstanceRequest("", "open", std::chrono::seconds(1)).message(),
              HasSubstr("too long"));
}

TEST(DesktopPosix, InstanceRequestsOfAnotherUserAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr uid_t kOther = 65534;
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const std::string runtime = base.file("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), kOther, kOther), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", runtime);
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other user's tray: it counts the requests it takes, and asks once itself.
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(90);
    std::atomic<int> taken{0};
    auto listener = listenForInstanceRequests("", [&](const std::string&) {
      ++taken;
      return std::string("opened");
    });
    if (!listener) ::_exit(91);
    if (::write(ready[1], "r", 1) != 1) ::_exit(92);
    char c;
    while (::read(done[0], &c, 1) > 0) {
    }
    const Result<std::string> own = sendInstanceRequest("", "open", std::chrono::seconds(2));
    listener->reset();
    ::_exit(own.ok() && *own == "opened" ? taken.load() : 93);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  const std::string path = runtime + "/kestrelbay-tray.sock";
  // This process (root) may open the socket file, but the listener sees another user and
  // drops the request unanswered; this side in turn refuses a listener of another user.
  EXPECT_EQ(rawExchange(path, "open\n"), "");
  const Result<std::string> asked = sendInstanceRequest("", "open", std::chrono::seconds(2));
  EXPECT_EQ(asked.code(), StatusCode::unavailable);
  EXPECT_THAT(asked.message(), HasSubstr("belongs to another user"));
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "requests the other user's tray took (its own only: 1)";
  ::close(ready[0]);
}

}  // namespace
}  // namespace kb::platform
