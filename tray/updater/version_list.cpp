/*
 * Accepts a list whole or not at all: readVersionList loads the file, parseVersionList cuts it at
 * line feeds and isListedVersion judges each line, so one bad line discards the rest.
 */
#include "updater/version_list.h"

#include "base/status.h"
#include "platform/system.h"

namespace kb::updater {
namespace {

bool versionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

}  // namespace

bool isListedVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxListedVersionLength) return false;
  for (const char c : text) {
    if (!versionChar(c)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> parseVersionList(std::string_view content) {
  if (content.size() > kMaxVersionListBytes) return std::nullopt;
  std::vector<std::string> versions;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = content.substr(0, end);
    // Also refuses blank lines, since an empty text is no version.
    if (!isListedVersion(line)) return std::nullopt;
    versions.emplace_back(line);
    content.remove_prefix(end + 1);
  }
  return versions;
}

std::optional<std::vector<std::string>> readVersionList(const std::string& path) {
  if (path.empty()) return std::nullopt;
  Result<std::string> content = platform::readFile(path);
  // A failed read and a malformed list both give nullopt, while an empty file gives an empty list.
  if (!content) return std::nullopt;
  return parseVersionList(*content);
}

}  // namespace kb::updater
