// The small files of versions that the installer and the program keep beside the installation
// during and after an update (which version a probation is for, which versions could not start,
// which one was put back): UTF-8 text, one version a line, each line ended by a line feed.
// Pure functions and plain reads; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kb::updater {

inline constexpr std::size_t kMaxListedVersionLength = 128;
// A longer file is no list of versions (some thousand lines of them).
inline constexpr std::size_t kMaxVersionListBytes = std::size_t{1} << 20;

// A version as these files hold it: 1 to 128 ASCII letters, digits, ".", "+" and "-".
bool isListedVersion(std::string_view text);

// The versions of `content` when each of its lines is such a version ended by "\n" (an empty
// content is an empty list); nullopt for anything else: a blank line, a carriage return, a
// last line without its line feed, any other character, more than kMaxVersionListBytes.
std::optional<std::vector<std::string>> parseVersionList(std::string_view content);

// The versions of the file at `path`; nullopt when it is missing, unreadable or not such a list.
std::optional<std::vector<std::string>> readVersionList(const std::string& path);

}  // namespace kb::updater
