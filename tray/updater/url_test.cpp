/*
 * Drives parseUrl with two tables: texts that must split into exact components, and texts that
 * must be refused. A separate test covers hostName on a literal, a plain host and an empty one.
 * The tests share no state, and each loop adds the text to its failure output, so a new case
 * usually needs only a new row.
 */
#include "updater/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kb::updater {
namespace {

using std::nullopt;

// The rows fill this by position, so the order of the fields is part of the table: swapping
// userinfo and port, or query and fragment, would still compile.
struct Parsed {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(UrlTest, SplitsReferencesIntoComponents) {
  struct Case {
    std::string text;
    Parsed expected;
  };
  const Case cases[] = {
      {"https://example.org/a/b?x=1&y=2#frag",
       {"https", nullopt, "example.org", nullopt, "/a/b", "x=1&y=2", "frag"}},
      {"HTTP://127.0.0.1:4280", {"HTTP", nullopt, "127.0.0.1", "4280", "", nullopt, nullopt}},
      {"http://127.0.0.1:", {"http", nullopt, "127.0.0.1", "", "", nullopt, nullopt}},
      {"http://user:pw@localhost:8080/x",
       {"http", "user:pw", "localhost", "8080", "/x", nullopt, nullopt}},
      {"http://[::1]:4280/", {"http", nullopt, "[::1]", "4280", "/", nullopt, nullopt}},
      {"http://[2001:db8::7]", {"http", nullopt, "[2001:db8::7]", nullopt, "", nullopt, nullopt}},
      {"http://[::ffff:127.0.0.1]/",
       {"http", nullopt, "[::ffff:127.0.0.1]", nullopt, "/", nullopt, nullopt}},
      {"http://[v1.fe80::a+en1]/",
       {"http", nullopt, "[v1.fe80::a+en1]", nullopt, "/", nullopt, nullopt}},
      {"file:///etc/hosts", {"file", nullopt, "", nullopt, "/etc/hosts", nullopt, nullopt}},
      {"mailto:someone@example.org",
       {"mailto", nullopt, "", nullopt, "someone@example.org", nullopt, nullopt}},
      {"localhost:8080/x", {"localhost", nullopt, "", nullopt, "8080/x", nullopt, nullopt}},
      {"//cdn.example.org/a", {"", nullopt, "cdn.example.org", nullopt, "/a", nullopt, nullopt}},
      {"/a/b?q", {"", nullopt, "", nullopt, "/a/b", "q", nullopt}},
      {"a/b:c", {"", nullopt, "", nullopt, "a/b:c", nullopt, nullopt}},
      {"", {"", nullopt, "", nullopt, "", nullopt, nullopt}},
      {"https://h/%41%7e?%2F#", {"https", nullopt, "h", nullopt, "/%41%7e", "%2F", ""}},
      {"https://%6Cocalhost/", {"https", nullopt, "%6Cocalhost", nullopt, "/", nullopt, nullopt}},
      {"http://evil.example@127.0.0.1/",
       {"http", "evil.example", "127.0.0.1", nullopt, "/", nullopt, nullopt}},
  };
  for (const auto& c : cases) {
    const auto url = parseUrl(c.text);
    // ASSERT ends the test at the first refused text, because the lines below read the Url through
    // the result.
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.message();
    EXPECT_EQ(url->scheme, c.expected.scheme) << c.text;
    EXPECT_EQ(url->userinfo, c.expected.userinfo) << c.text;
    EXPECT_EQ(url->host, c.expected.host) << c.text;
    EXPECT_EQ(url->port, c.expected.port) << c.text;
    EXPECT_EQ(url->path, c.expected.path) << c.text;
    EXPECT_EQ(url->query, c.expected.query) << c.text;
    EXPECT_EQ(url->fragment, c.expected.fragment) << c.text;
    // The expected flag is derived from the text, which works while no row has "//" outside the
    // authority mark. A row such as "/a//b" would expect true although it has no authority.
    EXPECT_EQ(url->hasAuthority, c.text.find("//") != std::string::npos) << c.text;
  }
}

TEST(UrlTest, HostNameDropsTheBracketsOfAnIpLiteral) {
  // The view points into a temporary Url that lives until the comparison is done; kept in a
  // variable for a later statement, it would dangle.
  EXPECT_EQ(parseUrl("http://[::1]:80/")->hostName(), "::1");
  EXPECT_EQ(parseUrl("http://127.0.0.1:80/")->hostName(), "127.0.0.1");
  EXPECT_EQ(parseUrl("/relative")->hostName(), "");
}

TEST(UrlTest, RefusesWhatTheGrammarDoesNotAllow) {
  // Only the refusal is checked, not its reason, so a row should break one rule: with two faults
  // it would still pass if one of the checks were lost. In the "\x01" and "\xA4" rows the
  // following "m" ends the escape; a hex digit there would be read as part of it.
  const std::string cases[] = {
      "http://exa mple.org/",         // blank in host
      "http://example.org/a b",       // blank in path
      "http://example.org/?a b",      // blank in query
      "http://example.org/#a b",      // blank in fragment
      "http://example.org:80a/",      // port with a letter
      "http://example.org:80:90/",    // two colons
      "http://[::1/",                 // unclosed IP literal
      "http://[::1]x/",               // text after the literal
      "http://[127.0.0.1]/",          // IPv4 is no IP literal
      "http://[1:2:3:4:5:6:7:8:9]/",  // nine groups
      "http://[1::2::3]/",            // two gaps
      "http://[12345::1]/",           // group of five digits
      "http://[::1%25eth0]/",         // zone identifiers are not part of RFC 3986
      "http://exa%zzmple.org/",       // bad percent escape
      "http://example.org/%4",        // truncated percent escape
      "http://a@b@c/",                // "@" in user information
      "http://ex\x01mple.org/",       // control character
      "http://ex\xC3\xA4mple.org/",   // non-ASCII
      "127.0.0.1:4280",               // colon in the first segment of a relative path
      ":foo",                         // empty scheme
      "http://example.org\\@evil/",   // backslash
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parseUrl(text).ok()) << text;
  }
  // Pins the full message once: the prefix that fail() adds and the component that was refused.
  EXPECT_EQ(parseUrl("http://a b/").message(), "invalid URL: invalid character in host");
}

}  // namespace
}  // namespace kb::updater
