/*
 * The constructor splits the installation folder into a parent and a name once, and file() builds
 * the marker paths from the two, so an empty parent_ switches the operations off. proveStart()
 * compares the probation file with the running version and writes the proof. restored() reads the
 * installer's report and removeRestored() clears it; neither changes the object.
 */
#include "main/installation_markers.h"

#include <utility>
#include <vector>

#include "platform/system.h"
#include "updater/version_list.h"

namespace kb {

std::string restoredReport(const RestoredVersions& versions) {
  return "Kestrelbay " + versions.failed + " could not start; " + versions.restored +
         " was restored";
}

InstallationMarkers::InstallationMarkers(std::string_view installationDir, PathStyle style)
    : style_(style) {
  if (installationDir.empty()) return;
  const std::string dir = cleanPath(installationDir, style);
  const std::string parent = dirName(dir, style);
  if (parent == dir) return;  // a root has no parent to keep the files in
  // On Windows both separators end a folder name; on POSIX a backslash is an ordinary character of
  // one.
  std::string name = dir.substr(dir.find_last_of(style == PathStyle::windows ? "\\/" : "/") + 1);
  if (name.empty() || name == "." || name == "..") return;
  parent_ = parent;
  name_ = std::move(name);
}

std::string InstallationMarkers::file(std::string_view suffix) const {
  if (parent_.empty()) return {};
  return joinPath({parent_, "." + name_ + "." + std::string(suffix)}, style_);
}

Result<bool> InstallationMarkers::proveStart(std::string_view version) {
  // The flag is set before anything is read, so of several simultaneous callers one gets past, and
  // a failed write is not tried again.
  if (proofTried_.exchange(true) || parent_.empty()) return false;
  const std::optional<std::vector<std::string>> probation =
      updater::readVersionList(file(kProbationSuffix));
  if (!probation || probation->empty() || probation->front() != version) return false;
  const std::string proved = file(kProvedSuffix);
  if (Status s = platform::replaceFileAtomically(proved, std::string(version) + "\n", 0600); !s) {
    return s;
  }
  return true;
}

std::optional<RestoredVersions> InstallationMarkers::restored(std::string_view version) const {
  if (parent_.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> lines = updater::readVersionList(file(kRestoredSuffix));
  if (!lines || lines->size() != 2 || (*lines)[1] != version) return std::nullopt;
  return RestoredVersions{std::move((*lines)[0]), std::move((*lines)[1])};
}

Status InstallationMarkers::removeRestored() const {
  const std::string path = file(kRestoredSuffix);
  if (path.empty()) return Status::Ok();
  Status removed = platform::removeFile(path);
  // A failed removal counts only while the file is still there, so one that vanished in between is
  // success.
  if (!removed && platform::pathExists(path)) return removed;
  return Status::Ok();
}

std::string executableFolder() {
  Result<std::string> exe = platform::executablePath();
  if (!exe || exe->empty()) return {};
  return dirName(*exe, platform::pathStyle());
}

}  // namespace kb
