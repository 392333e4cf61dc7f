/*
 * Converts between bytes, base64, hexadecimal, UTF-8 and UTF-16, and holds the small parsers,
 * comparisons and Windows quoting that go with them. The functions share no mutable state. Both
 * base64 encoders run through one routine that differs only in alphabet and padding, and both UTF
 * converters work one code point at a time. Decoders refuse bad input as a whole: text conversions
 * return an invalid_argument error with a message, while hexadecimal and integer parsing return an
 * empty optional.
 */
#include "base/text.h"

#include <array>
#include <limits>

namespace kb {
namespace {

// The error for text that breaks its encoding's rules.
Status invalidText(std::string message) {
  return Status::Error(StatusCode::invalid_argument, std::move(message));
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes. One or two bytes
// left over fill the high end, with zeros below: "fo" becomes 0x666F00, whose first three indexes
// are 25, 38 and 60, so the text is "Zm8" and one "=" if padded.
std::string encode(const std::uint8_t* data, std::size_t size, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four, so without padding it may reserve up to two characters too
  // many.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Gives -1 for "=" as well, so base64Decode has to test for padding separately.
int stdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  return encode(data, size, kStdAlphabet, true);
}

std::string base64UrlEncodeUnpadded(const std::uint8_t* data, std::size_t size) {
  return encode(data, size, kUrlAlphabet, false);
}

// Works in two passes. The first drops line breaks and refuses foreign characters, so the second
// can split the text into groups of four without looking up an invalid value. Empty text, or line
// breaks alone, decodes to no bytes.
Result<Bytes> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' && stdValue(c) < 0) {
      // The position counts in the caller's text, skipped line breaks included; the length
      // reported below does not count them.
      return invalidText("illegal base64 data at input byte " + std::to_string(i));
    }
    clean += c;
  }
  if (clean.size() % 4 != 0) {
    return invalidText("illegal base64 data: length " + std::to_string(clean.size()) +
                       " is not a multiple of 4");
  }
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=') {
        // Padding may only close the last quantum, in its third and fourth places.
        if (!last || k < 2 || (k == 2 && clean[i + 3] != '=')) {
          return invalidText("illegal base64 data: misplaced padding");
        }
        // Zero keeps the number built from the four values well defined; the bytes it would add
        // are never written out.
        v[k] = 0;
        ++pads;
      } else {
        if (pads > 0) return invalidText("illegal base64 data: misplaced padding");
        v[k] = stdValue(c);
      }
    }
    // One text per value: the bits of the last character that no byte takes must be zero.
    if (pads > 0 && (v[3 - pads] & (pads == 1 ? 0x3 : 0xf)) != 0) {
      // The character tested is the last one before the padding. In "Zh==" that is "h", value 33
      // or binary 100001, and its low four bits are not zero; "g", value 32, passes.
      return invalidText("illegal base64 data: unused bits set before the padding");
    }
    // Each "=" removes one byte from the end: two leave only the top byte, one leaves the top two.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Empty text is valid and gives an empty byte string, which differs from the empty optional of a
// failure.
std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Works on raw bytes and copies other non-ASCII bytes unchanged, without checking that they are
// valid UTF-8. The result can be shorter than the key, since two or three bytes may become one
// letter.
std::string foldJsonKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // compare() cuts its range at the end of the key, so a sequence broken off there simply
    // doesn't match.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      // The loop's own step skips the other byte of the sequence.
      i += 1;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += asciiLower(key[i]);
    }
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division rounds toward zero,
    // which gives the exact lowest value allowed: with -922337203685477580 so far, a digit 8 still
    // fits and gives the minimum, but for 9 the limit is -922337203685477579 and parsing fails.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is
    // refused here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Gathers the differences of all n byte pairs instead of stopping at the first one. Both pointers
// must cover n bytes; with n of zero the result is true.
bool constantTimeEquals(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early exit.
  volatile std::uint8_t result = diff;
  return result == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // This early return reveals only that the lengths differ, not where the contents do.
  if (a.size() != b.size()) return false;
  return constantTimeEquals(reinterpret_cast<const std::uint8_t*>(a.data()),
                            reinterpret_cast<const std::uint8_t*>(b.data()), a.size());
}

// The lead byte gives the length and the first bits, and each continuation byte adds six more.
// `cp` may already be overwritten when 0 is returned, so callers must test the length first.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches over-long forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

Result<std::u16string> utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // No UTF-8 byte yields more than one UTF-16 unit, so this is enough for valid text.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) return invalidText("invalid UTF-8 at byte " + std::to_string(i));
    if (cp >= 0x10000) {
      // For example U+1F4F7 leaves 0xF4F7: its upper bits, 0x3D, give D83D and its lower ten,
      // 0xF7, give DCF7.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

Result<std::string> utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the length is tested first so that the
      // last unit never reads past the end.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) {
        return invalidText("invalid UTF-16 at unit " + std::to_string(i));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // The low half is used up here; otherwise the next round would refuse it as a stray.
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return invalidText("invalid UTF-16 at unit " + std::to_string(i));
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Holds back backslashes until the next character shows what they mean. Before an ordinary
// character they are written as they are; before a quote or the end they are doubled. So `a b\`
// becomes `"a b\\"`, and `\"` inside an argument becomes `\\\"`.
std::string quoteWindowsArgument(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteWindowsArgument(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace kb
