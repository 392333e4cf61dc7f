/*
 * Splits a URI reference by cutting pieces off a shrinking view: the scheme from the front, the
 * fragment and then the query from the back, then the authority, and what remains is the path.
 * Each piece is checked against the characters its place allows before it is copied into the Url.
 * The first failed check returns an error through fail(), so a partly filled Url never reaches the
 * caller. The helpers work on views of the caller's text and keep no state between calls.
 */
#include "updater/url.h"

#include <cstddef>
#include <vector>

namespace kb::updater {
namespace {

// Plain range checks do not depend on the locale, and a byte above 0x7F matches none of them
// whether char is signed or not.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

Status fail(std::string_view what) {
  return Status::Error(StatusCode::invalid_argument, "invalid URL: " + std::string(what));
}

// Checks that `s` holds only characters allowed by `allowed` or percent escapes "%HH".
template <class Pred>
bool validChars(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A "%" needs two more characters: in "%4" i is 0 and the size 2, so 0 + 2 >= 2 refuses it
      // before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

// Leaves out "/", "?", "#", "[" and "]"; callers that allow one of them add it themselves.
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
// What a query or a fragment may hold besides percent-escapes.
bool isQueryChar(char c) { return isPchar(c) || c == '/' || c == '?'; }

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros.
bool validIpv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    const std::size_t len = i - start;
    // An empty part covers "1..2.3" and a trailing dot; the limit of three digits keeps value at
    // 999 or less, so the sum below can't overflow.
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;
    int value = 0;
    for (std::size_t k = start; k < i; ++k) value = value * 10 + (s[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (i == s.size()) break;
    // After the fourth part only the end of the text is accepted, so "1.2.3.4.5" fails at its
    // fourth dot.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Groups of one to four hexadecimal digits; the last may be a dotted IPv4 address (two groups).
// Returns the number of 16-bit groups, or -1 when malformed. An empty text has no groups.
int ipv6Groups(std::string_view s, bool mayEndInIpv4) {
  // validIpv6 relies on this for a "::" at either end: in "::1" the head is empty and counts 0
  // instead of failing as an empty group.
  if (s.empty()) return 0;
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t next = s.find(':', i);
    const std::string_view group = s.substr(i, next == std::string_view::npos ? s.npos : next - i);
    if (next == std::string_view::npos && mayEndInIpv4 && group.find('.') != group.npos) {
      return validIpv4(group) ? groups + 2 : -1;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!isHex(c)) return -1;
    }
    ++groups;
    if (next == std::string_view::npos) return groups;
    i = next + 1;
  }
}

bool validIpv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return ipv6Groups(s, true) == 8;
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused as well as
  // "1::2::3".
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const int head = ipv6Groups(s.substr(0, gap), false);
  const int tail = ipv6Groups(s.substr(gap + 2), true);
  // At most 7 written groups, so the gap stands for at least one of the 8. "2001:db8::7" has 2 + 1
  // = 3 and the gap covers 5.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validIpvFuture(std::string_view s) {
  // The shortest form is four characters, such as "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && isHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

// Takes the text between "//" and the next "/". It writes into url as it goes, so after an error
// url may hold some fields and must be dropped, as parseUrl does.
Status parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  std::string_view hostPort = authority;
  // Splitting at the last "@" leaves any earlier one in the user information, where it is not
  // allowed: "a@b@c" fails on "a@b".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!validChars(userinfo,
                    [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
      return fail("invalid character in user information");
    }
    url.userinfo = std::string(userinfo);
    hostPort = authority.substr(at + 1);
  }

  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  // An IP literal has colons of its own, so the port's colon is looked for only after the "]".
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("missing \"]\" in host");
    host = hostPort.substr(0, close + 1);
    const std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("unexpected text after the IP literal");
      port = rest.substr(1);
    }
    // host holds at least "[]" here, so size() - 2 can't wrap; the empty literal of "[]" then
    // fails both checks.
    const std::string_view literal = host.substr(1, host.size() - 2);
    if (!validIpv6(literal) && !validIpvFuture(literal)) return fail("invalid IP literal");
  } else {
    const std::size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
    if (!validChars(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
      return fail("invalid character in host");
    }
  }
  if (port) {
    for (char c : *port) {
      if (!isDigit(c)) return fail("port is not a number");
    }
    url.port = std::string(*port);
  }
  url.host = std::string(host);
  return Status::Ok();
}

}  // namespace

// The view points into host, so it is valid only while this Url lives and host is unchanged.
std::string_view Url::hostName() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

Result<Url> parseUrl(std::string_view text) {
  Url url;
  std::string_view rest = text;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":"
  if (!rest.empty() && isAlpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without a ":" right where the scan stopped there is no scheme and rest stays whole: "a/b:c"
    // stops at "/". "localhost:8080/x" does get the scheme "localhost".
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }

  // The fragment goes first because it may contain "?", which would otherwise be taken for the
  // start of a query. A second "#" stays in the fragment and is refused there.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!validChars(fragment, isQueryChar)) {
      return fail("invalid character in fragment");
    }
    url.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!validChars(query, isQueryChar)) {
      return fail("invalid character in query");
    }
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos and the authority is all that remains.
    const Status authority = parseAuthority(rest.substr(0, slash), url);
    if (!authority.ok()) return authority;
    // The slash stays with the path, so after an authority the path is empty or starts with "/".
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  if (!validChars(rest, [](char c) { return isPchar(c) || c == '/'; })) {
    return fail("invalid character in path");
  }
  if (url.scheme.empty() && !url.hasAuthority) {
    // path-noscheme: a colon in the first segment would read as a scheme.
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment of a relative reference contains a colon");
    }
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace kb::updater
