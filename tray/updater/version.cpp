#include "updater/version.h"

#include <cstddef>
#include <optional>
#include <string>

#include "base/text.h"

namespace kb::updater {
namespace {

// Decodes the UTF-8 character at `pos`; returns its code point and length, or nullopt for a
// byte that does not start a valid sequence (which is no blank, so the scan stops there).
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else {
    return std::nullopt;  // no blank needs four bytes
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return std::pair{cp, len};
}

// White space that is not a line break: the Unicode White_Space characters without LF, CR,
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool isBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads blanks, one optional sign and decimal digits at `pos`. Advances `pos` past the number
// and returns its value, or nullopt when no number in the signed 64-bit range is there.
std::optional<std::int64_t> readNumber(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    const auto ch = decodeAt(s, pos);
    if (!ch || !isBlank(ch->first)) break;
    pos += ch->second;
  }
  const std::size_t start = pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return parseInt64(s.substr(start, pos - start));
}

constexpr std::size_t kMaxVersionLength = 128;

bool versionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '+' || c == '_';
}

// The text with bytes outside printable ASCII written as \xHH, for an error message.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s.substr(0, kMaxVersionLength)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kMaxVersionLength) out += "...";
  return out;
}

}  // namespace

VersionTriple parseVersion(std::string_view text) {
  VersionTriple v;
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  std::int64_t* places[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    const auto number = readNumber(text, pos);
    if (!number) break;
    *places[i] = *number;
  }
  return v;
}

int compareVersions(std::string_view a, std::string_view b) {
  const VersionTriple x = parseVersion(a);
  const VersionTriple y = parseVersion(b);
  const std::int64_t xs[] = {x.major, x.minor, x.patch};
  const std::int64_t ys[] = {y.major, y.minor, y.patch};
  for (int i = 0; i < 3; ++i) {
    if (xs[i] < ys[i]) return -1;
    if (xs[i] > ys[i]) return 1;
  }
  return 0;
}

Status checkVersionText(std::string_view text) {
  bool safe = !text.empty() && text.size() <= kMaxVersionLength &&
              text.find("..") == std::string_view::npos;
  for (char c : text) safe = safe && versionChar(c);
  if (safe) return Status::Ok();
  return Status::Error("update version \"" + printable(text) +
                       "\" can't be part of a file name (allowed: up to 128 ASCII letters, "
                       "digits, \".\", \"-\", \"+\" and \"_\", without \"..\")");
}

}  // namespace kb::updater
