// Small text helpers shared by the core and the backends. No OS headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kb {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 (RFC 4648 section 4, "+" and "/", padded with "=").
std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
// Decodes standard base64. Carriage returns and line feeds are skipped; anything else outside
// the alphabet, a missing or misplaced "=", a length that is not a multiple of four, or a last
// character before the padding whose unused low bits are not zero fails: every byte string has
// exactly one text that decodes to it.
Result<Bytes> base64Decode(std::string_view text);
// URL-safe base64 ("-" and "_") without padding, as used for the desktop token.
std::string base64UrlEncodeUnpadded(const std::uint8_t* data, std::size_t size);

// Lower- or upper-case hexadecimal of bytes, and its inverse. Decoding fails on an odd length
// or a character outside 0-9, a-f, A-F.
std::string hexEncode(const std::uint8_t* data, std::size_t size);
std::optional<Bytes> hexDecode(std::string_view text);

// ASCII-only case helpers (locale independent).
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// A JSON key folded for comparison without regard to letter case, as the readers of outside JSON
// match keys: ASCII letters, plus the two letters whose case folding leads to ASCII, LONG S (to
// "s") and KELVIN SIGN (to "k").
std::string foldJsonKey(std::string_view key);

// Parses an optional single sign followed by one or more decimal digits and nothing else,
// within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(std::string_view s);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);
bool constantTimeEquals(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// Decodes the UTF-8 sequence at s[i] (i < s.size()): its length, with the code point in `cp`,
// or 0 when the bytes there are no valid sequence (over-long forms, surrogates and values beyond
// U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// UTF-8 <-> UTF-16. Invalid input fails (never silently replaced).
Result<std::u16string> utf8ToUtf16(std::string_view s);
Result<std::string> utf16ToUtf8(std::u16string_view s);

// The usual Windows quoting of one argument, undone exactly by CommandLineToArgvW: an argument
// without blanks, tabs or double quotes (and not empty) stays as it is; otherwise it is
// enclosed in double quotes, with backslashes doubled before a double quote or the end.
std::string quoteWindowsArgument(std::string_view arg);
// The program (quoted the same way) and its arguments, separated by single blanks.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kb
