// Path text operations for both path styles, so either can be tested on any machine.
// The backend tells which style the running system uses (platform/system.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kb {

enum class PathStyle {
  posix,    // "/" separates; absolute paths start with "/"
  windows,  // "\" (and "/" on input) separate; "C:\", "\\server\share\" and "\" roots
};

// Lexical clean-up: joins redundant separators, drops "." elements, resolves ".." against the
// preceding element (never above the root of an absolute path), and writes the style's separator.
// An empty path becomes ".". Nothing is looked up on disk.
std::string cleanPath(std::string_view path, PathStyle style);

// Joins the elements with the separator and cleans the result (empty elements are skipped).
std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style);

// Everything but the last element, cleaned ("C:\a\b.exe" -> "C:\a").
std::string dirName(std::string_view path, PathStyle style);

// True when the path does not depend on the working directory (for windows: drive root or UNC).
bool isAbsolutePath(std::string_view path, PathStyle style);

// The places to look for a program on a search path (the value of PATH), in order: for each
// absolute directory of the list (":"-separated for posix, ";" for windows, where quotes around
// an entry are dropped), each of `names` joined to it. Empty and relative entries stand for the
// working directory and are skipped. The caller takes the first candidate that is a program.
std::vector<std::string> searchPathCandidates(std::string_view searchPath,
                                              const std::vector<std::string>& names,
                                              PathStyle style);

}  // namespace kb
