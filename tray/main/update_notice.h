// The version whose "ready to install" notification the user has seen: kept in a small file of
// its own in the data directory ("update-notice", the version and a line end), so that each
// version is announced once, also across restarts. desktop-config.json knows nothing of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kb {

inline constexpr char kUpdateNoticeFileName[] = "update-notice";

// The version the file names; nullopt when it is missing, unreadable, empty or not a version
// text an update can have (updater::checkVersionText's rule: up to 128 ASCII letters, digits,
// ".", "-", "+" and "_", without ".."), with an optional final line end: all of these mean "not
// shown yet".
std::optional<std::string> noticedVersion(const std::string& dataDir);
// Replaces the file atomically (owner-only), creating the data directory (0700) if needed.
Status rememberNoticedVersion(const std::string& dataDir, std::string_view version);

// The notification's texts for `version`.
std::string updateNoticeTitle(std::string_view version);
std::string updateNoticeText(std::string_view version);

}  // namespace kb
