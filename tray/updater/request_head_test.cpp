/*
 * Checks the reading of request heads with literal byte strings: what is accepted and how it is
 * split, what is refused and with which message, and where a head ends when its bytes arrive
 * piecemeal. The refusal cases compare the full message, which also fixes which check speaks first
 * when several could. The last test covers path cleaning, with pairs of input and result.
 */
#include "updater/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/updater/control_test_support.h"

namespace kb::updater {
namespace {

using namespace testing;

// One request gathers the awkward points: a second "?" that stays in the query, an empty value,
// tabs around a value and one inside it, UTF-8 bytes, and a header given twice in different letter
// case. The text after the empty line holds another empty line, which must not be taken for the
// end.
TEST(RequestHeadTest, ReadsMethodTargetVersionAndHeaders) {
  const auto head = readRequestHead(
      "POST /check?a=1?b HTTP/1.0\r\n"
      "Host: 127.0.0.1:80\r\n"
      "X-Empty:\r\n"
      "x-kestrelbay-desktop-token: \t first \t\r\n"
      "X-KESTRELBAY-DESKTOP-TOKEN: second\r\n"
      "Odd: caf\xC3\xA9 \"quoted\", a\tb\r\n"
      "\r\n"
      "body that is not read\r\n\r\n");
  ASSERT_TRUE(head.ok()) << head.message();
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/check?a=1?b");
  EXPECT_EQ(head->path, "/check");
  EXPECT_EQ(head->query, "a=1?b");
  EXPECT_EQ(head->versionMajor, 1);
  EXPECT_EQ(head->versionMinor, 0);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:80"},
      {"X-Empty", ""},
      {"x-kestrelbay-desktop-token", "first"},
      {"X-KESTRELBAY-DESKTOP-TOKEN", "second"},
      {"Odd", "caf\xC3\xA9 \"quoted\", a\tb"}};
  EXPECT_EQ(head->headers, headers);
  // Asks in a third spelling and must get the first of the two values; the list above shows that
  // both are kept.
  EXPECT_EQ(head->header("X-Kestrelbay-Desktop-Token"), "first");
  EXPECT_EQ(head->header("missing"), std::nullopt);

  // Bare line feeds end lines as well.
  const auto bare = readRequestHead("GET /status HTTP/1.1\nA: b\r\nC: d\n\n");
  ASSERT_TRUE(bare.ok()) << bare.message();
  EXPECT_EQ(bare->path, "/status");
  EXPECT_EQ(bare->query, "");
  // The first header ends with CRLF and the second with LF, so the two line ends may be mixed
  // within one head.
  EXPECT_EQ(bare->headers.size(), 2u);
  EXPECT_EQ(bare->header("c"), "d");
}

TEST(RequestHeadTest, RefusesMalformedHeadsWithTheReason) {
  struct Case {
    std::string head;
    std::string error;
  };
  // A line that starts with a space but has the right words still fails on its number of parts,
  // because the space is counted before the method is looked at. The case with a NUL passes its
  // length, 22 + 6 + 4 = 32 bytes, since a string built from the bare literal would stop at the
  // NUL. Header errors count from 1, not including the request line.
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\n",
       "the request head is incomplete: no empty line ends it"},
      {"", "the request head is incomplete: no empty line ends it"},
      {"\r\nGET /status HTTP/1.1\r\n\r\n", "the request line is empty"},
      {"GET /status\r\n\r\n", "the request line is not \"METHOD TARGET VERSION\""},
      {"GET  /status HTTP/1.1\r\n\r\n", "the request line is not \"METHOD TARGET VERSION\""},
      {"GET /status HTTP/1.1 \r\n\r\n", "the request line is not \"METHOD TARGET VERSION\""},
      {"GET /a b HTTP/1.1\r\n\r\n", "the request line is not \"METHOD TARGET VERSION\""},
      {"G(T /status HTTP/1.1\r\n\r\n", "the method is not an HTTP token"},
      {" GET /status HTTP/1.1\r\n\r\n", "the request line is not \"METHOD TARGET VERSION\""},
      {"/status / HTTP/1.1\r\n\r\n", "the method is not an HTTP token"},
      {"GET status HTTP/1.1\r\n\r\n", "the request target is not a path"},
      {"GET * HTTP/1.1\r\n\r\n", "the request target is not a path"},
      {"GET http://127.0.0.1/status HTTP/1.1\r\n\r\n", "the request target is not a path"},
      {"GET /st\x01tus HTTP/1.1\r\n\r\n",
       "the request target holds a character other than visible ASCII"},
      {"GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n",
       "the request target holds a character other than visible ASCII"},
      {"GET /status HTTP/1.10\r\n\r\n", "the HTTP version is not \"HTTP/d.d\""},
      {"GET /status http/1.1\r\n\r\n", "the HTTP version is not \"HTTP/d.d\""},
      {"GET /status HTTP/1\r\n\r\n", "the HTTP version is not \"HTTP/d.d\""},
      {"GET /status\rX HTTP/1.1\r\n\r\n", "the request line holds a bare carriage return"},
      {"GET /status HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
       "header line 2: continuation lines (obsolete folding) are not accepted"},
      {"GET /status HTTP/1.1\r\n\tc\r\n\r\n",
       "header line 1: continuation lines (obsolete folding) are not accepted"},
      {"GET /status HTTP/1.1\r\nA: b\rc\r\n\r\n", "header line 1: a bare carriage return"},
      {"GET /status HTTP/1.1\r\nNo colon here\r\n\r\n", "header line 1: no colon"},
      {"GET /status HTTP/1.1\r\nA : b\r\n\r\n", "header line 1: the name is not an HTTP token"},
      {"GET /status HTTP/1.1\r\n: b\r\n\r\n", "header line 1: the name is not an HTTP token"},
      {"GET /status HTTP/1.1\r\nA: b\r\nC: d\x7F\r\n\r\n",
       "header line 2: a control character in the value"},
      {std::string("GET /status HTTP/1.1\r\nA: b\0c\r\n\r\n", 32),
       "header line 1: a control character in the value"},
  };
  for (const Case& c : cases) {
    const auto head = readRequestHead(c.head);
    ASSERT_FALSE(head.ok()) << c.head;
    EXPECT_EQ(head.message(), c.error) << c.head;
  }
}

TEST(RequestHeadTest, FindHeadEndScansOnlyWhatIsNew) {
  const std::string head = "GET / HTTP/1.1\r\nA: b\r\n\r\nbody";
  // The end is the index of the first body byte, so only the four characters of "body" come after
  // it.
  EXPECT_EQ(findHeadEnd(head), head.size() - 4);
  // The lines take 15 and 5 bytes and the empty line one more, 21; the next case ends with CRLF
  // and needs 22.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\nA: b\n\r\n"), 22u);
  // A CR alone is not yet an empty line, as its LF may still arrive. In the next case the final
  // CRLF closes a line that has text in it, so it does not end the head either.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r"), std::nullopt);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nA: \rb\r\n"), std::nullopt);
  EXPECT_EQ(findHeadEnd("\r\n"), 2u);
  // Fed a byte at a time, scanning from the size before each byte finds the same end.
  std::size_t found = 0;
  // The end shows at n = 24: only index 23, the last LF, is scanned, but the CR and LF before it
  // are read from the earlier bytes. Zero can mean "not found" because an end is at least 1.
  for (std::size_t n = 1; n <= head.size() && found == 0; ++n) {
    if (auto end = findHeadEnd(std::string_view(head).substr(0, n), n - 1)) found = *end;
  }
  EXPECT_EQ(found, head.size() - 4);
}

TEST(CleanPathTest, CleansLikeAPath) {
  // Only elements that are exactly "." or ".." are special; "...", "..a" and "b." are ordinary
  // names. "/status/." loses its last element and gets no closing slash, because the path itself
  // does not end in one. Extra ".." elements stop at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"/status", "/status"},
      {"/status/", "/status/"},
      {"//status", "/status"},
      {"/./status", "/status"},
      {"/a/../status", "/status"},
      {"/status/.", "/status"},
      {"/status/..", "/"},
      {"/..", "/"},
      {"/../../status", "/status"},
      {"/x//y/", "/x/y/"},
      {"//", "/"},
      {"/", "/"},
      {"", "/"},
      {"/a/./b/../c/", "/a/c/"},
      {"/.../a", "/.../a"},
      {"/..a/b.", "/..a/b."},
      {"/a/b/../../..//c", "/c"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

}  // namespace
}  // namespace kb::updater
