// Environment, paths, files, random bytes and local time on Win32.
// Permission modes asked for by callers have no meaning here and are ignored: files and
// directories take the default security of their parent (the user's profile is already private).
#include <windows.h>
// After windows.h, which defines its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {

using win::narrow;
using win::ScopedFileHandle;
using win::wide;
using win::windowsError;

namespace {

// Converts a path for a system call, with an error that names the path.
Result<std::wstring> widePath(const std::string& path) {
  if (path.empty()) return Status::Error("empty path");
  auto w = wide(path);
  if (!w) return Status::Error("path is not valid UTF-8: " + path);
  return w;
}

// Calls fill(buffer, size) until the buffer is large enough; fill returns the length written or
// the length needed (GetCurrentDirectoryW, GetTempPathW, GetFullPathNameW style), 0 on failure.
template <class Fill>
Result<std::wstring> growingCall(std::string_view what, Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return windowsError(what);
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(static_cast<std::size_t>(n) + 1);
  }
  return Status::Error(std::string(what) + ": the result keeps growing");
}

Status writeAllToHandle(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // Pieces of at most 1 MiB, which consoles take as well as files.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return windowsError("cannot write " + path);
    }
    if (written == 0) return Status::Error("cannot write " + path + ": nothing was written");
    data.remove_prefix(written);
  }
  return Status::Ok();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes the file and tells whether the system reported a failure, which for a file written to
// means its data may not have reached it.
Status closeWrittenFile(ScopedFileHandle& file, const std::string& path) {
  if (!win::FileHandleTraits::close(file.release())) return windowsError("cannot close " + path);
  return Status::Ok();
}

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(ScopedFileHandle file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  ~WinWritableFile() override { (void)close(); }

  Status write(std::string_view data) override {
    if (!file_) return Status::Error("cannot write " + path_ + ": the file is closed");
    Status s = writeAllToHandle(file_.get(), data, path_);
    if (!s.ok() && firstError_.ok()) firstError_ = s;
    return s;
  }

  Status close() override {
    if (!file_) return firstError_;
    Status closed = closeWrittenFile(file_, path_);
    if (!closed.ok() && firstError_.ok()) firstError_ = std::move(closed);
    return firstError_;
  }

 private:
  ScopedFileHandle file_;
  std::string path_;
  Status firstError_;
};

// The block GetEnvironmentStringsW hands out.
struct EnvironmentBlockTraits {
  using Handle = wchar_t*;
  static Handle invalid() { return nullptr; }
  static void close(Handle block) { ::FreeEnvironmentStringsW(block); }
};
using ScopedEnvironmentBlock = base::UniqueOwner<EnvironmentBlockTraits>;

enum class OpenWrite { append, truncate, createNew };

Result<std::unique_ptr<WritableFile>> openForWriting(const std::string& path, OpenWrite how) {
  auto w = widePath(path);
  if (!w) return w.status();
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the current end of the
  // file, even when another handle appends too.
  const bool append = how == OpenWrite::append;
  const DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE) : GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (append) disposition = OPEN_ALWAYS;
  if (how == OpenWrite::createNew) {
    // The name itself, a symbolic link or junction included, must not exist: never followed.
    disposition = CREATE_NEW;
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  ScopedFileHandle file(
      ::CreateFileW(w->c_str(), access, kShareAll, nullptr, disposition, flags, nullptr));
  if (!file) return windowsError("cannot open " + path);
  return std::unique_ptr<WritableFile>(new WinWritableFile(std::move(file), path));
}

// A name the system can hold: not empty, no "=" (which ends a name) and no NUL (which ends the
// text in every system call).
bool validEnvName(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos;
}

}  // namespace

// ---- Environment ----

std::optional<std::string> getEnv(const std::string& name) {
  if (!validEnvName(name)) return std::nullopt;
  auto wname = wide(name);
  if (!wname) return std::nullopt;
  std::wstring buffer(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wname->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);
  }
}

Status setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (!validEnvName(name)) {
    return Status::Error("invalid environment variable name: \"" + name + "\"");
  }
  auto wname = wide(name);
  if (!wname) return Status::Error("environment variable name is not valid UTF-8");
  std::wstring wvalue;
  if (value) {
    // The system would take the value only up to the NUL.
    if (value->find('\0') != std::string::npos) {
      return Status::Error("the value of " + name + " holds a NUL character");
    }
    auto v = wide(*value);
    if (!v) return Status::Error("value of " + name + " is not valid UTF-8");
    wvalue = std::move(*v);
  }
  if (!::SetEnvironmentVariableW(wname->c_str(), value ? wvalue.c_str() : nullptr)) {
    // Removing a variable that is not set is no error.
    if (!value && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return Status::Ok();
    return windowsError("cannot set " + name);
  }
  return Status::Ok();
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  const ScopedEnvironmentBlock block(::GetEnvironmentStringsW());
  if (!block) return entries;
  for (const wchar_t* p = block.get(); *p != L'\0';) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" are the shell's per-drive directories, not variables.
    if (entry.front() != L'=') entries.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  return entries;
}

bool envNamesIgnoreCase() { return true; }

// ---- Paths ----

PathStyle pathStyle() { return PathStyle::windows; }

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return windowsError("cannot find the program's own path");
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    if (buffer.size() >= 32768) return Status::Error("the program's own path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> workingDirectory() {
  auto w = growingCall("cannot read the working directory",
                       [](wchar_t* b, DWORD n) { return ::GetCurrentDirectoryW(n, b); });
  if (!w) return w.status();
  return narrow(*w);
}

Result<std::string> absolutePath(const std::string& path) {
  auto wpath = widePath(path);
  if (!wpath) return wpath.status();
  auto full = growingCall("cannot make " + path + " absolute", [&](wchar_t* b, DWORD n) {
    return ::GetFullPathNameW(wpath->c_str(), n, b, nullptr);
  });
  if (!full) return full.status();
  return cleanPath(narrow(*full), PathStyle::windows);
}

std::string tempDirectory() {
  auto w =
      growingCall("temporary directory", [](wchar_t* b, DWORD n) { return ::GetTempPathW(n, b); });
  std::string dir = w ? narrow(*w) : std::string();
  // Drop the trailing separator, but keep a drive root whole ("C:\").
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') &&
         !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  if (dir.empty()) dir = "C:\\Windows\\Temp";
  return dir;
}

std::string userConfigDirectory() { return getEnv("AppData").value_or(std::string()); }

std::string runtimeExecutableName() { return "node-runtime.exe"; }

// ---- Files ----

bool pathExists(const std::string& path) {
  auto w = widePath(path);
  return w && ::GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status makeDirectories(const std::string& path, unsigned /*mode*/) {
  auto w = widePath(path);
  if (!w) return w.status();
  const std::string clean = cleanPath(path, PathStyle::windows);
  auto wclean = wide(clean);
  if (!wclean) return wclean.status();
  // An existing entry is fine when it is a directory.
  auto existing = [&]() -> std::optional<Status> {
    DWORD attributes = ::GetFileAttributesW(wclean->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Status::Ok();
    return Status::Error("cannot create directory " + path + ": a file of that name exists");
  };
  if (auto s = existing()) return *s;
  if (::CreateDirectoryW(wclean->c_str(), nullptr)) return Status::Ok();
  DWORD error = ::GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::string parent = dirName(clean, PathStyle::windows);
    if (parent == clean || parent.empty() || parent == ".") {
      return windowsError("cannot create directory " + path, error);
    }
    Status s = makeDirectories(parent, 0700);
    if (!s.ok()) return s;
    if (::CreateDirectoryW(wclean->c_str(), nullptr)) return Status::Ok();
    error = ::GetLastError();
  }
  if (error == ERROR_ALREADY_EXISTS) {  // made meanwhile by someone else
    if (auto s = existing()) return *s;
  }
  return windowsError("cannot create directory " + path, error);
}

Result<std::string> readFile(const std::string& path, FinalLink /*link*/) {
  auto w = widePath(path);
  if (!w) return w.status();
  ScopedFileHandle file(::CreateFileW(w->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return windowsError("cannot open " + path);
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
      return windowsError("cannot read " + path);
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned /*mode*/) {
  auto wtarget = widePath(path);
  if (!wtarget) return wtarget.status();
  std::uint8_t nonce[8];
  Status r = randomBytes(nonce, sizeof nonce);
  if (!r.ok()) return r;
  const std::string tempPath = path + ".tmp-" + hexEncode(nonce, sizeof nonce);
  auto wtemp = widePath(tempPath);
  if (!wtemp) return wtemp.status();

  ScopedFileHandle temp(::CreateFileW(wtemp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!temp) return windowsError("cannot create a temporary file beside " + path);
  Status s = writeAllToHandle(temp.get(), data, tempPath);
  if (s.ok() && !::FlushFileBuffers(temp.get())) s = windowsError("cannot flush " + tempPath);
  Status closed = closeWrittenFile(temp, tempPath);
  if (s.ok()) s = std::move(closed);
  if (s.ok() && !::MoveFileExW(wtemp->c_str(), wtarget->c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    s = windowsError("cannot replace " + path);
  }
  if (!s.ok()) ::DeleteFileW(wtemp->c_str());
  return s;
}

Status removeFile(const std::string& path) {
  auto w = widePath(path);
  if (!w) return w.status();
  if (!::DeleteFileW(w->c_str())) return windowsError("cannot remove " + path);
  return Status::Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  auto wfrom = widePath(from);
  if (!wfrom) return wfrom.status();
  auto wto = widePath(to);
  if (!wto) return wto.status();
  if (!::MoveFileExW(wfrom->c_str(), wto->c_str(), 0)) {
    return windowsError("cannot rename " + from + " to " + to);
  }
  return Status::Ok();
}

Status makeOwnerExecutable(const std::string& /*path*/) { return Status::Ok(); }

// The per-user folders the program uses are protected by their access lists, which the system
// keeps; nothing to add here.
Status checkOnlyOwnerCanChange(const std::string& /*path*/, TrustedOwner /*owner*/) {
  return Status::Ok();
}

Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path, unsigned /*mode*/) {
  return openForWriting(path, OpenWrite::append);
}

Result<std::unique_ptr<WritableFile>> openForTruncate(const std::string& path, unsigned /*mode*/) {
  return openForWriting(path, OpenWrite::truncate);
}

Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, unsigned /*mode*/) {
  return openForWriting(path, OpenWrite::createNew);
}

// ---- Random, time ----

namespace {
void writeHandle(DWORD which, std::string_view text) {
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  (void)writeAllToHandle(h, text, "a standard stream");  // nobody to tell when it fails
}
}  // namespace

void writeStandardOutput(std::string_view text) {
  std::fflush(stdout);
  writeHandle(STD_OUTPUT_HANDLE, text);
}

void writeStandardError(std::string_view text) {
  std::fflush(stderr);
  writeHandle(STD_ERROR_HANDLE, text);
}

Status randomBytes(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    NTSTATUS status = ::BCryptGenRandom(nullptr, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return Status::Error(std::string("the system's random source failed (status ") + code + ")");
    }
    data += chunk;
    size -= chunk;
  }
  return Status::Ok();
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whole seconds since 1601-01-01 (the FILETIME epoch), rounded down.
  const std::int64_t unixSeconds = floor<seconds>(t.time_since_epoch()).count();
  const std::int64_t fileSeconds = std::max<std::int64_t>(unixSeconds + 11644473600LL, 0);
  const ULONGLONG ticks = static_cast<ULONGLONG>(fileSeconds) * 10000000ULL;
  FILETIME ftUtc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};

  SYSTEMTIME utc{}, local{};
  ::FileTimeToSystemTime(&ftUtc, &utc);
  // The active zone, with the daylight-saving rules of that moment.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;

  FILETIME ftLocal{};
  ::SystemTimeToFileTime(&local, &ftLocal);
  auto ticksOf = [](const FILETIME& f) {
    return static_cast<std::int64_t>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) |
                                     f.dwLowDateTime);
  };
  const std::int64_t offsetMinutes = (ticksOf(ftLocal) - ticksOf(ftUtc)) / (10000000LL * 60);

  return LocalTime{local.wYear,
                   local.wMonth,
                   local.wDay,
                   local.wHour,
                   local.wMinute,
                   local.wSecond,
                   static_cast<int>(offsetMinutes)};
}

}  // namespace kb::platform
