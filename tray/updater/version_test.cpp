/*
 * Checks three functions on version text with tables of cases: a lenient parser into three
 * numbers, a comparison of two texts, and a strict rule for text used in file names. The parser
 * falls back to zeros where the rule returns an error, so a trailing space passes the first and
 * fails the last. The tests share no state and can run in any order.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <string>

namespace kb::updater {
namespace {

struct ParseCase {
  std::string text;
  VersionTriple expected;
};

TEST(VersionTest, ParsesThreeNumbersFromTheFront) {
  // Reading stops at the first component that fails, and that one and those after it are zero:
  // "1.x.3" gives 1, 0, 0 and not 1, 0, 3. A number out of range counts as such a failure and
  // isn't clamped.
  const ParseCase cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"v1.2.3", {1, 2, 3}},
      {"V1.2.3", {0, 0, 0}},
      {"vv1.2.3", {0, 0, 0}},
      {"1.2", {1, 2, 0}},
      {"7", {7, 0, 0}},
      {"", {0, 0, 0}},
      {"1.2.3-beta.1", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"01.002.3", {1, 2, 3}},
      {"+1.2.3", {1, 2, 3}},
      {"-1.2.3", {-1, 2, 3}},
      {" 1.2.3", {1, 2, 3}},
      {"1. 2. 3", {1, 2, 3}},
      {"1 .2.3", {1, 0, 0}},
      {"1.x.3", {1, 0, 0}},
      {"1.2.x", {1, 2, 0}},
      {"12345678901234567890.1.1", {0, 0, 0}},  // beyond the signed 64-bit range
      {"9223372036854775807.1.1", {INT64_MAX, 1, 1}},
      {"1.-9223372036854775808.1", {1, INT64_MIN, 1}},
      {"1.9223372036854775808.1", {1, 0, 0}},
      {"\t1.\t2.3", {1, 2, 3}},
      {"1.\xC2\xA0"
       "2.3",
       {1, 2, 3}},             // NO-BREAK SPACE is a blank
      {"\n1.2.3", {0, 0, 0}},  // a line break is not
      {"1.\n2.3", {1, 0, 0}},
      {"1.\r\n2.3", {1, 0, 0}},
      {"1..2", {1, 0, 0}},
      {"1.+-2.3", {1, 0, 0}},
      {"1.2.3 ", {1, 2, 3}},
      {"v", {0, 0, 0}},
      {"x1.2.3", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVersion(c.text), c.expected)
        << "\"" << c.text << "\" gave " << parseVersion(c.text).major << ","
        << parseVersion(c.text).minor << "," << parseVersion(c.text).patch;
  }
}

TEST(VersionTest, ComparesComponentsAsNumbersMajorFirst) {
  struct Case {
    std::string a, b;
    int expected;
  };
  // Compared as plain text, "1.10.0" would sort below "1.9.9". Suffixes don't count, so a beta
  // ties with its release.
  const Case cases[] = {
      {"1.0.3", "1.0.2", 1},      {"1.0.2", "1.0.2", 0},   {"1.0.1", "1.0.2", -1},
      {"1.10.0", "1.9.9", 1},     {"2", "1.9.9", 1},       {"1.0.2-beta.1", "1.0.2", 0},
      {"1.0.3-rc.1", "1.0.2", 1}, {"v1.0.3", "1.0.2", 1},  {"release", "1.0.2", -1},
      {"-1.0.0", "0.0.0", -1},    {"2.0.0", "10.0.0", -1}, {"1.2.4", "1.3.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the sides must negate the result, so equal versions give 0 both ways.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// One rule for a version's text, wherever it names a file or is kept in one; its error says
// which text broke it, in printable form.
TEST(VersionTest, VersionTextRuleAndItsError) {
  // 128 characters is the longest text accepted; 129 is refused below. "a" passes because the rule
  // looks at characters, not numbers.
  for (const std::string& fine : {std::string("1.0.3"), std::string("v1.0.3-rc.1+build_7"),
                                  std::string(128, '1'), std::string("a")}) {
    EXPECT_TRUE(checkVersionText(fine).ok()) << fine;
  }
  struct Case {
    std::string text;
    std::string shown;  // as the error names it
  };
  // The length of 10 keeps the NUL and the ".txt" behind it, which a plain literal would lose. A
  // backslash is escaped as well, so the error can't confuse one in the text with an escape.
  const Case refused[] = {
      {"", ""},
      {"..", ".."},
      {"1..3", "1..3"},
      {"a/b", "a/b"},
      {"a\\b", "a\\x5cb"},
      {"1.0.3 ", "1.0.3 "},
      {"1.0.3\n", "1.0.3\\x0a"},
      {std::string("1.0.3\0.txt", 10), "1.0.3\\x00.txt"},
      {"1.0.3\xC3\xA9", "1.0.3\\xc3\\xa9"},
      {std::string(129, '1'), std::string(128, '1') + "..."},
  };
  for (const Case& c : refused) {
    const Status s = checkVersionText(c.text);
    ASSERT_FALSE(s.ok()) << c.shown;
    EXPECT_EQ(s.message(), "update version \"" + c.shown +
                               "\" can't be part of a file name (allowed: up to 128 ASCII "
                               "letters, digits, \".\", \"-\", \"+\" and \"_\", without \"..\")");
  }
}

}  // namespace
}  // namespace kb::updater
