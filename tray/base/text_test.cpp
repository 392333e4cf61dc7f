/*
 * Checks the text helpers mainly by tables of fixed inputs with exact results, plus round trips
 * where an encoder and a decoder exist. Refused input counts as much as accepted input here: the
 * malformed rows pin down the strictness that callers can rely on. Loops print the failing input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kb {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lengths 0 to 256 pass through all three group remainders, and the longest input holds every byte
// value once.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    const Bytes in(all.begin(), all.begin() + n);
    const auto decoded = base64Decode(base64Encode(in));
    // Asserts rather than expects, because reading the value of a failed Result would end the
    // whole test program.
    ASSERT_TRUE(decoded.ok()) << n << ": " << decoded.message();
    EXPECT_EQ(*decoded, in);
  }
}

TEST(Base64, KnownVectorsAndLineBreaks) {
  EXPECT_EQ(base64Encode(bytesOf("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
  // The line break falls between two groups and is dropped before the text is split into fours.
  EXPECT_EQ(*base64Decode("Zm9v\r\nYmE="), bytesOf("fooba"));
  EXPECT_EQ(*base64Decode("\nZg==\n"), bytesOf("f"));
}

// The rows fail for three different reasons: a length that is not a multiple of four ("Zm8"), a
// character outside the standard alphabet ("Zm-v" is URL-safe text), and padding in the wrong
// place ("Zg==Zg==").
TEST(Base64, RefusesMalformedText) {
  for (const char* text : {"Zm8", "Zm9vYmE", "Zm-v", "Zm_v", "Zm9v YmFy", "Z===", "Zg=a",
                           "Zg==Zg==", "=Zg=", "Zm9\tv"}) {
    EXPECT_EQ(base64Decode(text).code(), StatusCode::invalid_argument) << text;
  }
}

// The last character before "=" carries bits that no byte takes (two before "=", four before
// "=="); a text with any of them set is another spelling of the same bytes and is refused, so
// that comparing texts and comparing bytes agree.
TEST(Base64, RefusesUnusedBitsBeforeThePadding) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {"Zg==", true},
      {"Zh==", false},
      {"Zo==", false},
      {"Zv==", false},  // one byte: 4 bits
      {"Zm8=", true},
      {"Zm9=", false},
      {"Zm+=", false},
      {"Zm/=", false},  // two bytes: 2 bits
      {"AA==", true},
      {"AB==", false},
      {"/w==", true},
      {"/x==", false},
      {"AAA=", true},
      {"AAB=", false},
      {"//8=", true},
      {"//9=", false},
      {"Zm9vYmFy", true},  // no padding: every bit is used
      // The repository's test key, and the spelling of it whose unused bits differ.
      {"DCHJBvxBMX99DlaYslgO7wQPww+zpb/u7Ma07+w25oM=", true},
      {"DCHJBvxBMX99DlaYslgO7wQPww+zpb/u7Ma07+w25oN=", false},
      {"DCHJBvxBMX99DlaYslgO7wQPww+zpb/u7Ma07+w25oP=", false},
  };
  for (const auto& c : cases) {
    const auto decoded = base64Decode(c.text);
    if (c.accepted) {
      ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.message();
      // Encoding again must give the very same text, which shows that the accepted spelling is the
      // only one.
      EXPECT_EQ(base64Encode(*decoded), c.text);
    } else {
      EXPECT_EQ(decoded.code(), StatusCode::invalid_argument) << c.text;
      // Checks the reason too, so a row can't pass by being refused for its length or its padding.
      EXPECT_NE(decoded.message().find("unused bits"), std::string::npos) << decoded.message();
    }
  }
}

TEST(Base64Url, IsUnpaddedAndUrlSafe) {
  // These 24 bits split into 62, 63, 62 and 63, the two values whose characters differ between the
  // alphabets.
  const Bytes in = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64UrlEncodeUnpadded(in.data(), in.size()), "-_-_");
  Bytes token(32, 0xff);
  const std::string t = base64UrlEncodeUnpadded(token.data(), token.size());
  // Thirty bytes give 40 characters and the last two give 3 more, with no "=" added.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find('='), std::string::npos);
}

// "abc" fails for its odd length, the other two for characters that are not hexadecimal digits.
TEST(Hex, DecodesBothCasesAndRefusesBadText) {
  EXPECT_EQ(*hexDecode("00ffAb"), (Bytes{0x00, 0xff, 0xab}));
  EXPECT_FALSE(hexDecode("abc").has_value());
  EXPECT_FALSE(hexDecode("zz").has_value());
  EXPECT_FALSE(hexDecode(" 0").has_value());
  const Bytes b = {0xde, 0xad};
  EXPECT_EQ(hexEncode(b.data(), b.size()), "dead");
}

// Both ends of the range are tried together with the first number beyond each, since the parser
// accumulates negatively and refuses these two in different places.
TEST(ParseInt64, AcceptsOnlySignedDecimalIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"5001", 5001},
      {"+5001", 5001},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"5001 ", std::nullopt},
      {" 5001", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << '"' << c.text << '"';
}

// A text that is a prefix of the other must differ, and two empty texts are equal.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

TEST(Utf, RoundTripsAndRefusesInvalidInput) {
  const std::string text = "K\xC3\xA9strel \xE2\x82\xAC \xF0\x9F\x93\xB7";  // é € camera
  const auto wide = utf8ToUtf16(text);
  ASSERT_TRUE(wide.ok());
  // Nine characters before the camera other than its pair are counted by unit, not by byte: ten
  // units, then two for the camera.
  EXPECT_EQ(wide->size(), 12u);  // the camera needs a surrogate pair
  EXPECT_EQ(*utf16ToUtf8(*wide), text);
  // In order: a sequence cut short, an over-long zero, an encoded surrogate, 0x110000 just past
  // the last code point, and a byte that can't start a sequence.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_EQ(utf8ToUtf16(bad).code(), StatusCode::invalid_argument) << bad;
  }
  // A high surrogate at the very end has no partner to read.
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))).code(), StatusCode::invalid_argument);
}

// Backslashes alone don't call for quotes, so `a\\b` stays as it is. In the last row one backslash
// before a quote becomes three: two for the backslash and one to escape the quote.
TEST(WindowsQuoting, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"/PID", "/PID"},
      {"", "\"\""},
      {"C:\\Program Files\\Tray\\tray.exe", "\"C:\\Program Files\\Tray\\tray.exe\""},
      {"\"C:\\Apps\\Tray\\tray.exe\"", "\"\\\"C:\\Apps\\Tray\\tray.exe\\\"\""},
      {"a\\\\b", "a\\\\b"},
      {"dir with\\", "\"dir with\\\\\""},
      {"say \\\"hi\\\"", "\"say \\\\\\\"hi\\\\\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(windowsCommandLine("taskkill", {"/PID", "812", "/T", "/F"}), "taskkill /PID 812 /T /F");
}

}  // namespace
}  // namespace kb
