/*
 * Turns the raw bytes of an HTTP request head into a RequestHead, or into an error that says what
 * is wrong. readRequestHead finds the end of the head, cuts it into lines, reads the first as the
 * request line and the rest as headers, and stops at the first error. The helpers work on views
 * into the caller's bytes; strings are copied only when they are stored in the head. cleanPath
 * stands apart and normalizes a path by itself.
 */
#include "updater/request_head.h"

#include <algorithm>

#include "base/http_status.h"
#include "base/text.h"

namespace kb::updater {
namespace {

bool isToken(std::string_view s) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Status lineError(std::size_t line, std::string_view what) {
  return Status::Error("header line " + std::to_string(line) + ": " + std::string(what));
}

// "HTTP/d.d".
bool readVersion(std::string_view text, int& major, int& minor) {
  // The size is tested first, which makes the fixed indexes up to 7 valid.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[5]) || !digit(text[7])) return false;
  major = text[5] - '0';
  minor = text[7] - '0';
  return true;
}

// The lines of a head that ends at `end`, each without its line end, up to the empty one.
std::vector<std::string_view> headLines(std::string_view bytes, std::size_t end) {
  // The loop relies on an empty line before `end`, as findHeadEnd guarantees. Without one, lf
  // would be npos, lf + 1 would wrap to 0 and the loop would not advance.
  std::vector<std::string_view> lines;
  std::string_view rest = bytes.substr(0, end);
  for (;;) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // Takes off a single CR. A second one stays in the line and is refused later as a bare
    // carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

// "METHOD TARGET HTTP/d.d" into the head's method, target, path, query and version.
Status readRequestLine(std::string_view line, RequestHead& head) {
  if (line.find('\r') != std::string_view::npos) {
    return Status::Error("the request line holds a bare carriage return");
  }
  const std::size_t sp1 = line.find(' ');
  // With no first space, sp2 becomes npos as well, so one test covers both cases.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Status::Error("the request line is not \"METHOD TARGET VERSION\"");
  }
  const std::string_view method = line.substr(0, sp1);
  // In "GET /status HTTP/1.1" the spaces are at 3 and 11, which gives 11 - 3 - 1 = 7 characters
  // from index 4.
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return Status::Error("the method is not an HTTP token");
  if (target.empty() || target.front() != '/') {
    return Status::Error("the request target is not a path");
  }
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7F.
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
    return Status::Error("the request target holds a character other than visible ASCII");
  }
  if (!readVersion(version, head.versionMajor, head.versionMinor)) {
    return Status::Error("the HTTP version is not \"HTTP/d.d\"");
  }
  head.method = std::string(method);
  head.target = std::string(target);
  const std::size_t question = target.find('?');
  head.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) head.query = std::string(target.substr(question + 1));
  return Status::Ok();
}

// Header line `n` of the head ("Name: value") appended to the head's headers.
Status readHeaderLine(std::size_t n, std::string_view line, RequestHead& head) {
  // front() is allowed because headLines passes on no empty lines.
  if (line.front() == ' ' || line.front() == '\t') {
    return lineError(n, "continuation lines (obsolete folding) are not accepted");
  }
  if (line.find('\r') != std::string_view::npos) return lineError(n, "a bare carriage return");
  // Only the first colon separates, so a value such as a host with a port keeps its own.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return lineError(n, "no colon");
  const std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return lineError(n, "the name is not an HTTP token");
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(), [](char c) {
        // As signed char, UTF-8 bytes would be negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
      })) {
    return lineError(n, "a control character in the value");
  }
  head.headers.emplace_back(std::string(name), std::string(value));
  return Status::Ok();
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The view points into this head's own string and lasts only as long as that string is left
    // alone.
    if (equalsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::size_t> findHeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    // The line that ends here is empty: it starts at this LF, or at a CR right before it.
    if (i == 0 || bytes[i - 1] == '\n') return i + 1;
    // Looks back up to two bytes, also before `from`, so `bytes` must be the whole buffer. The
    // test for i == 1 comes first to keep i - 2 from wrapping.
    if (bytes[i - 1] == '\r' && (i == 1 || bytes[i - 2] == '\n')) return i + 1;
  }
  return std::nullopt;
}

Result<RequestHead> readRequestHead(std::string_view bytes) {
  const std::optional<std::size_t> end = findHeadEnd(bytes);
  if (!end) return Status::Error("the request head is incomplete: no empty line ends it");
  const std::vector<std::string_view> lines = headLines(bytes, *end);
  if (lines.empty()) return Status::Error("the request line is empty");

  RequestHead head;
  if (Status s = readRequestLine(lines[0], head); !s.ok()) return s;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    if (Status s = readHeaderLine(n, lines[n], head); !s.ok()) return s;
  }
  return head;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  // "<=" gives a path that ends in "/" one last empty element, which is skipped; start then passes
  // the size and the loop ends.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      // For "/a/b/../../..//c" both elements are taken back, the third ".." finds nothing to
      // remove, and "/c" remains.
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view element : elements) out.append("/").append(element);
  // Must come before path.back(), which is not allowed on an empty path.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace kb::updater
