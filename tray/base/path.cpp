/*
 * Works on the text of paths alone, without asking the file system, under the posix or windows
 * rules the caller names. rootLength() splits off the root, and cleanPath() rebuilds the rest
 * behind it with "." and ".." resolved. joinPath() and dirName() pass their results through
 * cleanPath(); isAbsolutePath() judges by the root alone, and searchPathCandidates() uses it to
 * drop relative directories.
 */
#include "base/path.h"

#include <vector>

namespace kb {
namespace {

bool isSep(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits off the root: "/" (posix); "C:\", "C:", "\\server\share\", "\" (windows).
// Returns the root as written in normal form and the length it took.
std::size_t rootLength(std::string_view p, PathStyle style, std::string& root) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  if (style == PathStyle::posix) {
    if (!p.empty() && p[0] == '/') {
      root.assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict) on that
      return 1;
    }
    return 0;
  }
  // "C:/x" gives the root "C:\" and length 3, but "C:x" gives "C:" and 2: without a separator the
  // path is relative to that drive's current directory.
  if (p.size() >= 2 && isDriveLetter(p[0]) && p[1] == ':') {
    root = std::string(p.substr(0, 2));
    if (p.size() >= 3 && isSep(p[2], style)) {
      root += sep;
      return 3;
    }
    return 2;
  }
  if (p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style)) {
    // UNC: \\server\share
    std::size_t i = 2;
    std::size_t parts = 0;
    std::string out = "\\\\";
    // Takes server and share, each with the separator after it if there is one. Counting them into
    // the root keeps ".." from climbing out of the share.
    while (i < p.size() && parts < 2) {
      const std::size_t start = i;
      while (i < p.size() && !isSep(p[i], style)) ++i;
      out += std::string(p.substr(start, i - start));
      ++parts;
      if (i < p.size()) {
        out += sep;
        ++i;
      }
    }
    root = out;
    return i;
  }
  if (!p.empty() && isSep(p[0], style)) {
    root = std::string(1, sep);
    return 1;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string root;
  const std::size_t start = rootLength(path, style, root);
  const bool rooted = !root.empty() && isSep(root.back(), style);
  std::vector<std::string_view> parts;
  std::size_t i = start;
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSep(path[j], style)) ++j;
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // ".." removes the element before it. With nothing left to remove it is dropped under a
      // root, so "/../a" becomes "/a", but kept in a relative path, where "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = root;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  std::string joined;
  for (const auto e : elements) {
    if (e.empty()) continue;
    // No separator goes before the first non-empty element; otherwise {"", "a"} would turn into
    // the absolute "/a".
    if (!joined.empty()) joined += sep;
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanPath(joined, style);
}

std::string dirName(std::string_view path, PathStyle style) {
  std::string root;
  const std::size_t start = rootLength(path, style, root);
  std::size_t end = path.size();
  while (end > start && !isSep(path[end - 1], style)) --end;
  // Nothing stands between the root and the last element: "/a" gives "/", "C:x" gives "C:" and
  // plain "a" gives ".".
  if (end <= start) return root.empty() ? "." : cleanPath(root, style);
  return cleanPath(path.substr(0, end), style);
}

bool isAbsolutePath(std::string_view path, PathStyle style) {
  std::string root;
  rootLength(path, style, root);
  if (style == PathStyle::posix) return !root.empty();
  // "C:\x" and "\\server\share" are absolute; "C:x" and "\x" depend on the current drive.
  return root.size() >= 3 || (root.size() >= 2 && root[0] == '\\' && root[1] == '\\');
}

// Results follow the order of the directories and, within each, the order of the names. Nothing is
// checked for existence.
std::vector<std::string> searchPathCandidates(std::string_view searchPath,
                                              const std::vector<std::string>& names,
                                              PathStyle style) {
  const char listSeparator = style == PathStyle::windows ? ';' : ':';
  const char separator = style == PathStyle::windows ? '\\' : '/';
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(listSeparator, start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    // A windows entry may be wrapped in quotes, which are not part of the directory's name.
    if (style == PathStyle::windows && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // Empty and relative entries would depend on the current directory, so they yield no
    // candidates.
    if (dir.empty() || !isAbsolutePath(dir, style)) continue;
    const bool endsInSeparator = dir.back() == separator || dir.back() == '/';
    for (const std::string& name : names) {
      std::string candidate(dir);
      if (!endsInSeparator) candidate += separator;
      out.push_back(candidate + name);
    }
  }
  return out;
}

}  // namespace kb
