/*
 * Remembers in a small file which version was last announced, and words the notification. Writing
 * and reading apply the same version check, so anything else found in the file counts as no
 * version.
 */
#include "main/update_notice.h"

#include "base/path.h"
#include "platform/system.h"
#include "server/data_dir.h"
#include "updater/version.h"

namespace kb {
namespace {

std::string noticePath(const std::string& dataDir) {
  return joinPath({dataDir, kUpdateNoticeFileName}, platform::pathStyle());
}

// A version an update can have been made ready with.
bool isVersionText(std::string_view text) { return updater::checkVersionText(text).ok(); }

}  // namespace

std::optional<std::string> noticedVersion(const std::string& dataDir) {
  Result<std::string> content =
      platform::readFile(noticePath(dataDir), platform::FinalLink::refuse);
  if (!content) return std::nullopt;
  std::string_view text = *content;
  // Takes off one line feed only: "1.0.3\n" gives 1.0.3, while "1.0.3\n\n" fails the check.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!isVersionText(text)) return std::nullopt;
  return std::string(text);
}

Status rememberNoticedVersion(const std::string& dataDir, std::string_view version) {
  // Checked before anything is touched, so a refused text leaves the earlier file as it was; the
  // message quotes at most 40 bytes of it.
  if (!isVersionText(version)) {
    return Status::Error(StatusCode::invalid_argument, "update notice: not a version text: " +
                                                           std::string(version.substr(0, 40)));
  }
  if (Status s = prepareDataDir(dataDir); !s) return s;
  return platform::replaceFileAtomically(noticePath(dataDir), std::string(version) + "\n", 0600);
}

std::string updateNoticeTitle(std::string_view version) {
  return "Kestrelbay " + std::string(version) + " is ready to install";
}

std::string updateNoticeText(std::string_view version) {
  return "Choose \"Install Kestrelbay " + std::string(version) +
         "\" in the tray menu to install it.";
}

}  // namespace kb
