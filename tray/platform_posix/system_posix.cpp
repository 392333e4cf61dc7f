// Environment, paths, files, random bytes and local time on POSIX systems (platform/system.h).
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "platform_posix/util_posix.h"

extern char** environ;

namespace kb::platform {
namespace {

using posix::posixError;
using posix::UniqueFd;

// setenv() and getenv() are not safe against each other; every access of this backend to the
// environment (tzset() reads TZ) goes through this lock.
std::mutex& envMutex() {
  static std::mutex mu;
  return mu;
}

Status checkPathText(const std::string& path) {
  if (path.empty()) return Status::Error("empty path");
  if (path.find('\0') != std::string::npos) {
    return Status::Error("path contains a NUL character: " + path.substr(0, path.find('\0')));
  }
  return Status::Ok();
}

mode_t fileMode(unsigned mode) { return static_cast<mode_t>(mode & 07777); }

// Makes the directory's entries durable (after a rename into it).
void syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status write(std::string_view data) override {
    if (!fd_) return Status::Error("write " + path_ + ": file is closed");
    if (const int err = posix::writeAllFd(fd_.get(), data); err != 0) {
      Status failure = posixError("write " + path_, err);
      if (firstError_.ok()) firstError_ = failure;
      return failure;
    }
    return Status::Ok();
  }

  Status close() override {
    if (!fd_) return Status::Error("close " + path_ + ": file is already closed");
    if (const int err = posix::closeReportingError(fd_); err != 0 && firstError_.ok()) {
      firstError_ = posixError("close " + path_, err);
    }
    return firstError_;
  }

 private:
  UniqueFd fd_;
  const std::string path_;
  Status firstError_;
};

// The error of an open(): with O_NOFOLLOW, ELOOP means "the last component is a symbolic link",
// which the system's text ("too many levels") does not say.
Status openError(const std::string& path, int err, bool noFollow) {
  struct stat st {};
  if (noFollow && err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Status::Error("open " + path + ": it is a symbolic link, which is not followed");
  }
  return posixError("open " + path, err);
}

// Never through a symbolic link at the path itself (O_NOFOLLOW): a link that someone put where
// the program keeps its files must not make it write into a file of the link's choosing.
Result<std::unique_ptr<WritableFile>> openForWriting(const std::string& path, int flags,
                                                     unsigned mode) {
  if (Status s = checkPathText(path); !s) return Status::Error("open: " + s.message());
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, fileMode(mode)));
  if (!fd) return openError(path, errno, /*noFollow=*/true);
  return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(fd), path));
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// ---- Environment ----

std::optional<std::string> getEnv(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::lock_guard lock(envMutex());
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return Status::Error("invalid environment variable name: \"" + name + "\"");
  }
  if (value && value->find('\0') != std::string::npos) {
    return Status::Error("environment variable " + name + ": value contains a NUL character");
  }
  std::lock_guard lock(envMutex());
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) return posixError("set environment variable " + name, errno);
  return Status::Ok();
}

std::vector<std::string> environmentEntries() {
  std::lock_guard lock(envMutex());
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

bool envNamesIgnoreCase() { return false; }

// ---- Paths ----

PathStyle pathStyle() { return PathStyle::posix; }

Result<std::string> executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return posixError("read /proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: try again with more room
  }
}

Result<std::string> workingDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return posixError("get working directory", errno);
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> absolutePath(const std::string& path) {
  if (isAbsolutePath(path, PathStyle::posix)) return cleanPath(path, PathStyle::posix);
  Result<std::string> cwd = workingDirectory();
  if (!cwd) return cwd.status();
  return joinPath({*cwd, path}, PathStyle::posix);
}

std::string tempDirectory() {
  std::optional<std::string> dir = getEnv("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

std::string userConfigDirectory() {
  // The XDG base directory rules ignore relative values.
  std::optional<std::string> xdg = getEnv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  std::optional<std::string> home = getEnv("HOME");
  if (!home || home->empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      home = std::string(found->pw_dir);
    }
  }
  if (!home || home->empty()) return {};
  return joinPath({*home, ".config"}, PathStyle::posix);
}

std::string runtimeExecutableName() { return "node-runtime"; }

// ---- Files ----

bool pathExists(const std::string& path) {
  if (!checkPathText(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Creates `level` (and what is missing above it); an existing folder is left as it is. The
// deepest level is tried first: a folder that exists costs two system calls, not two a level.
Status makeLevel(const std::string& level, unsigned mode) {
  if (::mkdir(level.c_str(), fileMode(mode)) == 0) return Status::Ok();
  int err = errno;
  if (err == ENOENT) {
    const std::size_t slash = level.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Status s = makeLevel(level.substr(0, slash), mode); !s) return s;
      if (::mkdir(level.c_str(), fileMode(mode)) == 0) return Status::Ok();
      err = errno;
    }
  }
  if (err != EEXIST) return posixError("create directory " + level, err);
  struct stat st {};
  if (::stat(level.c_str(), &st) != 0) return posixError("create directory " + level, errno);
  if (!S_ISDIR(st.st_mode)) return posixError("create directory " + level, ENOTDIR);
  return Status::Ok();
}

}  // namespace

Status makeDirectories(const std::string& path, unsigned mode) {
  if (Status s = checkPathText(path); !s) return Status::Error("create directory: " + s.message());
  std::string level = path;
  while (level.size() > 1 && level.back() == '/') level.pop_back();
  if (level.empty() || level == "/") return Status::Ok();
  return makeLevel(level, mode);
}

Result<std::string> readFile(const std::string& path, FinalLink link) {
  if (Status s = checkPathText(path); !s) return Status::Error("read: " + s.message());
  const int noFollow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | noFollow));
  if (!fd) return openError(path, errno, noFollow != 0);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read " + path, errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  if (Status s = checkPathText(path); !s) return Status::Error("replace file: " + s.message());
  // The temporary file must lie in the target's own directory, as written (no clean-up that
  // could lead through a symbolic link elsewhere), so that the rename stays on one file system.
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return Status::Error("replace file " + path + ": not a file name");
  }

  std::string tempPath;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    std::uint8_t suffix[6];
    if (Status s = randomBytes(suffix, sizeof suffix); !s) return s;
    tempPath = (dir == "/" ? "" : dir) + "/." + base + ".tmp-" + hexEncode(suffix, sizeof suffix);
    fd.reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(mode)));
    if (!fd && errno != EEXIST) return posixError("create temporary file in " + dir, errno);
  }
  if (!fd) return Status::Error("create temporary file in " + dir + ": no free name");

  auto fail = [&](Status error) {
    fd.reset();
    ::unlink(tempPath.c_str());
    return error;
  };
  if (const int err = posix::writeAllFd(fd.get(), data); err != 0) {
    return fail(posixError("write " + tempPath, err));
  }
  if (::fsync(fd.get()) != 0) return fail(posixError("flush " + tempPath, errno));
  if (const int err = posix::closeReportingError(fd); err != 0) {
    return fail(posixError("close " + tempPath, err));
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    return fail(posixError("replace " + path, errno));
  }
  // The new content is in place; a failure to make the directory entry durable changes nothing
  // that the caller could act on, so it is not reported.
  syncDirectory(dir);
  return Status::Ok();
}

Status removeFile(const std::string& path) {
  if (Status s = checkPathText(path); !s) return Status::Error("remove: " + s.message());
  if (::unlink(path.c_str()) != 0) return posixError("remove " + path, errno);
  return Status::Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (Status s = checkPathText(from); !s) return Status::Error("rename: " + s.message());
  if (Status s = checkPathText(to); !s) return Status::Error("rename: " + s.message());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return posixError("rename " + from + " to " + to, errno);
  }
  return Status::Ok();
}

Status checkOnlyOwnerCanChange(const std::string& path, TrustedOwner owner) {
  if (Status s = checkPathText(path); !s) return Status::Error("check owner: " + s.message());
  const uid_t self = ::geteuid();
  auto trusted = [&](uid_t uid) {
    return uid == self || (owner == TrustedOwner::this_user_or_administrator && uid == 0);
  };
  auto ownedByOther = [&](const std::string& what, uid_t uid) {
    return Status::Error(StatusCode::failed_precondition,
                         what + " belongs to another user (uid " + std::to_string(uid) + ")");
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return posixError("check " + path, errno);
  if (S_ISLNK(st.st_mode)) {
    // Whoever owns the link decides where it leads; the target is checked below.
    if (!trusted(st.st_uid)) return ownedByOther(path + " (a symbolic link)", st.st_uid);
    if (::stat(path.c_str(), &st) != 0) return posixError("check " + path, errno);
  }
  if (!trusted(st.st_uid)) return ownedByOther(path, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error(
        StatusCode::failed_precondition,
        path + " can be written by its group or by others (mode " + octalMode(st.st_mode) + ")");
  }
  return Status::Ok();
}

Status makeOwnerExecutable(const std::string& path) {
  if (Status s = checkPathText(path); !s) return Status::Error("chmod: " + s.message());
  if (::chmod(path.c_str(), 0700) != 0) return posixError("make executable " + path, errno);
  return Status::Ok();
}

Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path, unsigned mode) {
  return openForWriting(path, O_APPEND, mode);
}

Result<std::unique_ptr<WritableFile>> openForTruncate(const std::string& path, unsigned mode) {
  return openForWriting(path, O_TRUNC, mode);
}

Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, unsigned mode) {
  // O_EXCL with O_CREAT fails on any existing name, a dangling symbolic link included.
  return openForWriting(path, O_EXCL, mode);
}

// ---- Random, time ----

void writeStandardOutput(std::string_view text) {
  std::fflush(stdout);
  (void)posix::writeAllFd(STDOUT_FILENO, text);  // nobody to tell when it fails
}

void writeStandardError(std::string_view text) {
  std::fflush(stderr);
  (void)posix::writeAllFd(STDERR_FILENO, text);
}

Status randomBytes(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(data, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read random bytes", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm tm{};
  {
    // tzset() reads TZ; localtime_r() alone would not see a changed TZ.
    std::lock_guard lock(envMutex());
    ::tzset();
    if (::localtime_r(&tt, &tm) == nullptr) return {};
  }
  // Whole minutes; historic offsets with seconds lose them.
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff / 60)};
}

}  // namespace kb::platform
