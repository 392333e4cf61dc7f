// The control endpoint's reading of a request: the head a client sent, as bytes, into its
// method, target and headers. Pure: no I/O, no state, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kb::updater {

// A request's method line and header lines, as sent.
struct RequestHead {
  std::string method;  // exactly as sent, letter case included
  std::string target;  // as sent: the path and, after "?", the query
  std::string path;    // the target before the first "?", not percent-decoded
  std::string query;   // the target after the first "?"; empty when there is none
  int versionMajor = 1;
  int versionMinor = 1;
  // Header names as sent, values without the blanks and tabs around them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of this name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where the head that starts `bytes` ends: the index just past the empty line that ends it, or
// nullopt when no empty line has arrived yet. Lines end with CRLF or a bare LF. `from` lets a
// caller that appends to `bytes` scan only the new part: pass the size before the append.
std::optional<std::size_t> findHeadEnd(std::string_view bytes, std::size_t from = 0);

// Reads the head at the start of `bytes` (what follows its empty line, a body, is ignored).
// Accepts "METHOD SP /path[?query] SP HTTP/d.d" and "Name: value" lines, each ending with CRLF
// or LF. Fails with the reason on: no empty line; a request line without exactly three parts;
// a method or header name that is not an HTTP token; a target that is not a path of visible
// ASCII; a malformed version; a bare CR; a continuation line (obsolete folding); a header line
// without a colon; a control character in a header value.
Result<RequestHead> readRequestHead(std::string_view bytes);

// The clean form of a path: one "/" between elements, no "." elements, ".." taking back the
// element before it (never above the root), a trailing "/" kept; "/" for an empty path.
std::string cleanPath(std::string_view path);

}  // namespace kb::updater
