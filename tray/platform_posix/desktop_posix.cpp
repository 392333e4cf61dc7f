// Desktop integration on POSIX systems (platform/desktop.h): the single-instance lock, the
// xdg-open, the XDG autostart entry, and the installer launch.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

// The path in double quotes with ", `, $ and \ escaped and "%" doubled (field codes), and then
// the escapes of a string value (\\, \n, \t, \r) applied on top. The Linux installer writes the
// menu entry by the same rule (desktop_exec in installer/linux/setup.sh), and the test of this
// function holds the two to the same bytes.
Result<std::string> desktopExecValue(const std::string& program) {
  if (!utf8ToUtf16(program)) {
    return Status::Error("the program path is not valid UTF-8: " + program);
  }
  std::string quoted = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          return Status::Error("the program path holds a control character: " + program);
        }
        value += c;
    }
  }
  return value;
}

std::string autostartProgram(const std::string& executable) {
  // <prefix>/lib/kestrelbay/kestrelbay, or the previous version that an update cut short left
  // set aside in <prefix>/lib/.kestrelbay.old (which the launcher then starts).
  const std::string folder = dirName(executable, PathStyle::posix);
  const std::string lib = dirName(folder, PathStyle::posix);
  const std::string launcher =
      joinPath({dirName(lib, PathStyle::posix), "bin", "kestrelbay"}, PathStyle::posix);
  const bool installed =
      (executable == joinPath({lib, "kestrelbay", "kestrelbay"}, PathStyle::posix) ||
       executable == joinPath({lib, ".kestrelbay.old", "kestrelbay"}, PathStyle::posix)) &&
      lib.size() >= 4 && lib.compare(lib.size() - 4, 4, "/lib") == 0;
  if (!installed) return executable;
  struct stat st {};
  if (::stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(launcher.c_str(), X_OK) != 0) {
    return executable;
  }
  return launcher;
}

}  // namespace kb::posix

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;

constexpr const char* kLockFileName = "kestrelbay-tray.lock";
constexpr const char* kAutostartFileName = "kestrelbay.desktop";

// The lock lives as long as its open file description: closing the descriptor releases it.
class LockFileGuard final : public InstanceGuard {
 public:
  explicit LockFileGuard(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

std::string autostartPath() {
  const std::string config = userConfigDirectory();
  if (config.empty()) return {};
  return joinPath({config, "autostart", kAutostartFileName}, PathStyle::posix);
}

}  // namespace

void initProcess() {
  // One malloc arena for all threads: the program's threads allocate little, and an arena of
  // their own would cost each a reserved region, its first pages and the system calls to make
  // them (which on some virtual machines cost as much as the rest of a thread's start).
  ::mallopt(M_ARENA_MAX, 1);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
  return args;
}

Result<std::unique_ptr<InstanceGuard>> acquireSingleInstance(const std::string& fallbackDirectory) {
  std::string dir;
  const std::optional<std::string> runtimeDir = getEnv("XDG_RUNTIME_DIR");
  if (runtimeDir && !runtimeDir->empty()) {
    dir = *runtimeDir;
  } else {
    if (fallbackDirectory.empty()) {
      return Status::Error("no directory for the single-instance lock: XDG_RUNTIME_DIR is not set");
    }
    if (Status s = makeDirectories(fallbackDirectory, 0700); !s) return s;
    dir = fallbackDirectory;
  }
  if (Status s = checkOnlyOwnerCanChange(dir, TrustedOwner::this_user); !s) {
    return Status::Error(s.code(), "lock folder " + dir + " can't be used: " + s.message());
  }
  const std::string path = joinPath({dir, kLockFileName}, PathStyle::posix);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return posixError("open lock file " + path, errno);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return instanceRunningError();
    return posixError("lock " + path, errno);
  }
  return std::unique_ptr<InstanceGuard>(new LockFileGuard(std::move(fd)));
}

Status openUrl(const std::string& url) { return startDetached("xdg-open", {url}, false); }

bool launchAtLoginEnabled() {
  const std::string path = autostartPath();
  return !path.empty() && pathExists(path);
}

Status setLaunchAtLogin(bool enable) {
  const std::string path = autostartPath();
  if (path.empty()) {
    return Status::Error("launch at login: no configuration directory (HOME is not set)");
  }
  if (!enable) return removeFile(path);

  Result<std::string> executable = executablePath();
  if (!executable) return executable.status();
  Result<std::string> exec = posix::desktopExecValue(posix::autostartProgram(*executable));
  if (!exec) return exec.status();
  std::string entry = "[Desktop Entry]\nType=Application\nName=Kestrelbay\n";
  entry += "Exec=" + *exec + "\n";
  entry += "X-GNOME-Autostart-enabled=true\n";
  if (Status s = makeDirectories(dirName(path, PathStyle::posix), 0700); !s) return s;
  return replaceFileAtomically(path, entry, 0600);
}

namespace {

class PosixInstallerFile final : public InstallerFile {
 public:
  PosixInstallerFile(posix::UniqueFd fd, std::string path, InstallerUse use, std::string note)
      : fd_(std::move(fd)), path_(std::move(path)), use_(use), note_(std::move(note)) {}

  Result<std::size_t> read(char* data, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return posix::posixError("read " + path_, errno);
    }
  }

  Status launch(const std::vector<std::string>& arguments) override {
    if (use_ != InstallerUse::run) {
      return Status::Error("start " + path_ + ": the installer was opened only to be checked");
    }
    return posix::startDetachedFromFd(fd_.get(), path_, arguments);
  }

  std::string fallbackNote() const override { return note_; }

 private:
  posix::UniqueFd fd_;
  const std::string path_;
  const InstallerUse use_;
  const std::string note_;
};

// Not in every libc's headers yet: asks for an executable memfd where the system would make it
// non-executable by default; older kernels refuse the flag (EINVAL) and make it executable.
constexpr unsigned kMemfdExec = 0x0010U;

// Copies `size` bytes of `from` (from its start) into `to`, in the kernel where it can.
// 0 or an errno value.
int copyContents(int from, int to, off_t size) {
  off_t done = 0;
  bool inKernel = true;
  std::vector<char> buffer;
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(size - done, 1 << 30));
    ssize_t n;
    if (inKernel) {
      off_t at = done;
      n = ::sendfile(to, from, &at, want);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && done == 0) {
        inKernel = false;  // a system without sendfile into this kind of file
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(256 * 1024);
      n = ::pread(from, buffer.data(), std::min(want, buffer.size()), done);
      if (n > 0) {
        if (const int err = posix::writeAllFd(to, std::string_view(buffer.data(), n)); err != 0) {
          return err;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // the file became shorter than it was a moment ago
    done += n;
  }
  return 0;
}

// A copy of the opened file in memory, sealed: from the moment it is returned nothing can change,
// grow or shrink it, whoever holds it or a path to it. It has the file's permission bits, so a
// file that may not run does not run from the copy either. The copy is made and sealed before
// anything reads it, so that what is then checked and what then runs are the same unchangeable
// bytes; copying and checking in one pass would check bytes of a copy that could still be
// written (through /proc/PID/fd, by a process of the same user) until the seals are on. Fails
// when the system refuses a memory file (a kernel without memfd, a seccomp profile that leaves
// it out) or room for the copy.
Result<posix::UniqueFd> sealedCopy(int file, const struct stat& st, const std::string& path) {
  posix::UniqueFd copy(
      ::memfd_create("kestrelbay-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec));
  if (!copy && errno == EINVAL) {
    copy.reset(::memfd_create("kestrelbay-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  if (!copy) return posix::posixError("memfd_create", errno);
  if (::fchmod(copy.get(), st.st_mode & 07777) != 0) {
    return posix::posixError("copy " + path, errno);
  }
  if (const int err = copyContents(file, copy.get(), st.st_size); err != 0) {
    return posix::posixError("copy " + path, err);
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
      0) {
    return posix::posixError("seal the copy of " + path, errno);
  }
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return posix::posixError("copy " + path, errno);
  return copy;
}

}  // namespace

Result<std::unique_ptr<InstallerFile>> openInstaller(const std::string& path, InstallerUse use) {
  // A bare name must not be looked up anywhere: the installer is a file we placed.
  Result<std::string> full = absolutePath(path);
  if (!full) return full.status();
  if (full->find('\0') != std::string::npos) {
    return Status::Error("open " + *full + ": the path holds a NUL character");
  }
  posix::UniqueFd opened(::open(full->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return posix::posixError("open " + *full, errno);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return posix::posixError("open " + *full, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("open " + *full + ": not a regular file");
  std::string note;
  if (use == InstallerUse::run) {
    // The file's own read position is untouched by the copy: without one, it is read from its
    // start.
    if (Result<posix::UniqueFd> copy = sealedCopy(opened.get(), st, *full)) {
      opened = std::move(*copy);
    } else {
      note = "the installer " + *full +
             " runs from its file, which a process of this user could still change before it "
             "starts: no sealed copy in memory (" +
             copy.message() + ")";
    }
  }
  // Above the standard descriptors, which the launch points at /dev/null in the installer.
  posix::UniqueFd fd(opened.get() > 2 ? opened.release()
                                      : ::fcntl(opened.get(), F_DUPFD_CLOEXEC, 3));
  if (!fd) return posix::posixError("open " + *full, errno);
  return std::unique_ptr<InstallerFile>(
      new PosixInstallerFile(std::move(fd), *full, use, std::move(note)));
}

}  // namespace kb::platform
