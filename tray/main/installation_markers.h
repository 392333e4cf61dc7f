// The files that the installer and the program share beside an installation while a new version
// proves that it starts, and after the installer had to put the previous version back. D being
// the installation folder (the folder that holds the program), P its parent and B its name, each
// is P/.B.<suffix>, one version a line (updater/version_list.h):
//   .B.probation        the installer's: line 1 the new version, line 2 the previous one
//   .B.proved           the program's, at its first "running": its version
//   .B.failed-versions  the installer's: the versions that could not start, never offered again
//   .B.restored         the installer's: line 1 the version that failed, line 2 the one restored
// A development build has none of them beside its folder: nothing is written then.
//
// Threads: made on one thread; proveStart() is safe on any thread, also several at once.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/status.h"

namespace kb {

inline constexpr char kProbationSuffix[] = "probation";
inline constexpr char kProvedSuffix[] = "proved";
inline constexpr char kFailedVersionsSuffix[] = "failed-versions";
inline constexpr char kRestoredSuffix[] = "restored";

// What the installer left for the version it put back.
struct RestoredVersions {
  std::string failed;    // the version that could not start
  std::string restored;  // the version that runs again
  friend bool operator==(const RestoredVersions&, const RestoredVersions&) = default;
};

// "Kestrelbay <failed> could not start; <restored> was restored".
std::string restoredReport(const RestoredVersions& versions);

class InstallationMarkers {
 public:
  // For the installation folder `installationDir`. An empty one, or one without a parent and a
  // name (a root), has no files: nothing is read or written.
  InstallationMarkers(std::string_view installationDir, PathStyle style);
  InstallationMarkers(const InstallationMarkers&) = delete;
  InstallationMarkers& operator=(const InstallationMarkers&) = delete;

  // P/.B.<suffix>; empty when there are no files.
  std::string file(std::string_view suffix) const;

  // The server of this process is running for the first time: when .B.probation names `version`
  // on its first line, .B.proved is written (atomically, owner-only) with `version`. Only the
  // first call of the process does anything, whatever it found; when no probation runs that is
  // one failed open. Gives true when it wrote the proof, false when there was nothing to prove,
  // or the error of the write.
  Result<bool> proveStart(std::string_view version);

  // What .B.restored says for the program of `version`: its two versions when it holds exactly
  // two and the second is `version`; nullopt otherwise (no file, another version, garbled).
  std::optional<RestoredVersions> restored(std::string_view version) const;
  // Removes .B.restored; one that is already gone is no error.
  Status removeRestored() const;

 private:
  std::string parent_;  // P; empty: no files
  std::string name_;    // B
  PathStyle style_;
  std::atomic<bool> proofTried_{false};
};

// The folder of this program's executable; empty when the system does not say where it is.
std::string executableFolder();

}  // namespace kb
