// What the core needs of the operating system besides processes, networking and the desktop:
// environment, paths, files, random bytes and local time. Implemented once per backend
// (platform_windows/system_windows.cpp, platform_posix/system_posix.cpp).
// All texts are UTF-8; every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/status.h"

namespace kb::platform {

// ---- Environment ----

// The variable's value, or nullopt when it is not set. Names compare as the system does
// (without regard to case on Windows).
std::optional<std::string> getEnv(const std::string& name);
// Sets (or with nullopt removes) a variable of this process. For tests and tools.
Status setEnv(const std::string& name, const std::optional<std::string>& value);
// This process's whole environment as "NAME=value" entries, in the system's order.
std::vector<std::string> environmentEntries();
// True when the system compares environment names without regard to case (Windows).
bool envNamesIgnoreCase();

// ---- Paths ----

// The style of this system's paths.
PathStyle pathStyle();
// Full path of the running executable.
Result<std::string> executablePath();
// The current working directory.
Result<std::string> workingDirectory();
// Makes a path absolute against the working directory and cleans it.
Result<std::string> absolutePath(const std::string& path);
// The system's directory for temporary files (never empty).
std::string tempDirectory();
// The per-user configuration directory: %AppData% on Windows; $XDG_CONFIG_HOME, else
// ~/.config, on POSIX. Empty when the system names none.
std::string userConfigDirectory();
// The name of the library server's executable in a runtime directory.
std::string runtimeExecutableName();  // "node-runtime.exe" or "node-runtime"

// ---- Files ----

// True when a status query of the path succeeds (files and directories alike).
bool pathExists(const std::string& path);
// Creates the directory and its missing parents, asking for the mode (owner-only 0700 where
// the file system has modes). An existing directory is no error.
Status makeDirectories(const std::string& path, unsigned mode = 0700);
// Whether opening a path may follow a symbolic link in its last component.
enum class FinalLink { follow, refuse };
// Reads a whole file. With FinalLink::refuse a symbolic link at the path is not followed and the
// read fails (POSIX; Windows reads as with follow).
Result<std::string> readFile(const std::string& path, FinalLink link = FinalLink::follow);
// Creates or truncates the file (mode 0600 when created) and writes the data (platform/common.cpp,
// through openForTruncate).
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0600);
// Replaces the file's content atomically: writes a temporary file in the same directory,
// flushes it to disk, and renames it over the path. A failure leaves the old file untouched
// and no temporary file behind.
Status replaceFileAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);
Status removeFile(const std::string& path);
// Renames; fails when the target exists on systems whose rename does not replace.
Status renameFile(const std::string& from, const std::string& to);
// Lets the owner run the file (POSIX mode 0700); nothing to do on Windows.
Status makeOwnerExecutable(const std::string& path);

// Who may own a file or folder that must not change under the program.
enum class TrustedOwner {
  this_user,                   // the user the process runs as (its effective user)
  this_user_or_administrator,  // that user or the system's administrator (root)
};
// Succeeds when only a trusted owner can change the file or directory at the path: it belongs to
// such an owner and neither its group nor others may write to it. A directory that everyone may
// write to is refused even when it is sticky (such as /tmp itself): others can still add entries.
// A final symbolic link is followed, and must itself belong to a trusted owner. The error names
// the path and the reason. Its kind: failed_precondition for a refusal, not_found when nothing is
// there, else the system's error of the query. POSIX only: on Windows, where per-user folders are
// protected by their access lists, it always succeeds.
Status checkOnlyOwnerCanChange(const std::string& path, TrustedOwner owner);

// A file opened for writing. Not thread-safe; callers serialise.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status write(std::string_view data) = 0;
  // Closes the file; the result tells whether everything written reached the file.
  virtual Status close() = 0;
};
// The writers below (openForAppend, openForTruncate, writeFile) never write through a symbolic
// link at the path itself: on POSIX the open then fails and says so. Windows opens as it always
// did.
// Opens for appending, creating it (mode 0600) when missing.
Result<std::unique_ptr<WritableFile>> openForAppend(const std::string& path, unsigned mode = 0600);
// Opens write-only, created when missing (mode 0600) and emptied when present.
Result<std::unique_ptr<WritableFile>> openForTruncate(const std::string& path,
                                                      unsigned mode = 0600);
// Creates a new file (mode 0600) and opens it write-only. Fails when anything exists at the
// path, a symbolic link included (even one that points nowhere): never writes through a link
// or into a file made by someone else.
Result<std::unique_ptr<WritableFile>> createNewFile(const std::string& path, unsigned mode = 0600);

// ---- Standard streams ----

// Writes the bytes to standard output or standard error exactly as given (no line-end
// translation) and flushes. Errors are ignored: nobody may be listening.
void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);

// ---- Random, time ----

// Fills the buffer from the system's cryptographic random source.
Status randomBytes(std::uint8_t* data, std::size_t size);
// The fields of a moment in the local time zone, whole seconds, and the zone's offset from UTC
// in whole minutes at that moment (east positive).
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offsetMinutes = 0;
};
LocalTime localTime(std::chrono::system_clock::time_point t);

// The local time in RFC 3339 form with whole seconds and a numeric zone offset, "Z" when the
// offset is zero (2025-03-04T09:15:02+01:00). platform/common.cpp, from localTime().
std::string localTimeRfc3339(std::chrono::system_clock::time_point t);
std::string formatRfc3339(const LocalTime& t);

}  // namespace kb::platform
