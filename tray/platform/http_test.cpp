// The contract of platform/http.h that every backend passes: written against the headers only and
// compiled into each backend's test program. The answers come from the loopback test server,
// mostly as raw bytes, so that status lines, framing and timing are exactly what a case needs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/http_status.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/status_matchers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http.h"
#include "support/platform/http_contract_support.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::FailsWith;
using test::fetch;
using test::Fetched;
using test::getRequest;
using test::httpErrorPrefix;
using test::httpResponse;
using test::HttpRoute;
using test::HttpTestServer;

using Clock = std::chrono::steady_clock;

// Writes the bytes, then holds the connection open until the server shuts down.
HttpRoute stalled(std::string raw) {
  // An hour is far beyond the 500 ms deadline and the 300 ms idle limit that tests below set, so
  // with such a route it is the client, not the server, that has to end the exchange.
  return HttpRoute::raw(std::move(raw)).stall(0, std::chrono::hours(1));
}

// Used for the text of failure messages only. The cast drops fractions of a millisecond, and the
// result is negative when `to` comes before `from`.
long long msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Each case gets its own route, and the three views of the status line are checked against it: the
// code, the reason as received, and the text made from both. Blanks after the reason are dropped,
// so "202 Taken   " yields "Taken".
TEST(Http, StatusAndReasonAreReportedAsReceived) {
  const struct {
    const char* statusLine;
    int status;
    const char* reason;
    const char* statusText;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", "200 OK"},
      {"HTTP/1.1 404 Not Found", 404, "Not Found", "404 Not Found"},
      {"HTTP/1.1 418 I'm a teapot", 418, "I'm a teapot", "418 I'm a teapot"},
      {"HTTP/1.0 503 Busy right now", 503, "Busy right now", "503 Busy right now"},
      {"HTTP/1.1 503 Try Later Please", 503, "Try Later Please", "503 Try Later Please"},
      {"HTTP/1.1 202 Taken   ", 202, "Taken", "202 Taken"},
      // No reason phrase: statusText() adds the standard one, where the code has one.
      {"HTTP/1.1 200 ", 200, "", "200 OK"},
      {"HTTP/1.1 404 ", 404, "", "404 Not Found"},
      {"HTTP/1.1 410 ", 410, "", "410 Gone"},
      {"HTTP/1.1 299 ", 299, "", "299"},
  };
  HttpTestServer server;
  // The index is the path ("/0", "/1" and so on), so both loops have to run over the same array in
  // the same order for an answer to be compared with its own case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    server.route("/" + std::to_string(i), HttpRoute::raw(httpResponse(cases[i].statusLine, "hi")));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].statusLine);
    const Fetched f = fetch(getRequest(server.url("/" + std::to_string(i))));
    // ASSERT ends the whole test, not just this round, so the cases after a failed transfer are
    // not tried. The trace above tells which status line it was.
    ASSERT_TRUE(f.status.ok()) << f.status.message();
    EXPECT_EQ(f.head.status, cases[i].status);
    EXPECT_EQ(f.head.reason, cases[i].reason);
    EXPECT_EQ(f.head.statusText(), cases[i].statusText);
    EXPECT_EQ(f.events, (std::vector<std::string>{"head", "data"}));
    EXPECT_EQ(f.body, "hi") << "a status code is no failure";
  }
}

// Checks that chunked framing is taken off before the body is handed on, and that an answer
// without a body still reports its head.
TEST(Http, AChunkedBodyArrivesInPiecesAfterTheHeadAndAnEmptyBodyStillGetsTheHead) {
  std::string big;
  // Counting up makes the text differ from place to place, so a lost, repeated or swapped chunk
  // shows in the comparison, which a run of one letter would hide. The loop ends after "89232,",
  // at exactly 524288 bytes.
  for (int i = 0; big.size() < 512 * 1024; ++i) big += std::to_string(i) + ",";
  std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each chunk is its size in hexadecimal, CR LF, the bytes, CR LF. The 524288 bytes make 128
  // chunks of 4096, each announced as "1000".
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    const std::string piece = big.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // The chunk of size zero marks the end of the body; without it the closing connection would
  // leave the body incomplete.
  chunked += "0\r\n\r\n";
  HttpTestServer server({
      {"/big", HttpRoute::raw(chunked)},
      {"/empty", HttpRoute::raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")},
  });

  const Fetched f = fetch(getRequest(server.url("/big")));
  ASSERT_TRUE(f.status.ok()) << f.status.message();
  // One "data" entry stands for the whole run of pieces: the same transfer is expected to have
  // delivered more than one piece below.
  EXPECT_EQ(f.events, (std::vector<std::string>{"head", "data"}));
  EXPECT_EQ(f.head.statusText(), "200 OK");
  EXPECT_EQ(f.body, big);
  EXPECT_GT(f.pieces, 1) << "the body arrives in pieces, not as a whole";

  const Fetched empty = fetch(getRequest(server.url("/empty")));
  ASSERT_TRUE(empty.status.ok()) << empty.status.message();
  // With no body there is no "data" event at all, not one with an empty piece.
  EXPECT_EQ(empty.events, std::vector<std::string>{"head"});
  EXPECT_EQ(empty.head.statusText(), "204 No Content");
}

TEST(Http, TheBodyIsHandedOnAsItArrives) {
  // The server sends the second half only once the client has handed on the first: a client
  // that waited for the whole body before calling the handler would never get it.
  std::mutex mu;
  std::condition_variable cv;
  bool firstHalfSeen = false;  // guarded by mu
  // Larger than the 64 KiB limit checked at the end, so a client that passed on a whole half in
  // one call would fail that check.
  const std::string half(100000, 'h');
  HttpTestServer server(
      {{"/", HttpRoute::custom([&](TcpStream& s) {
          (void)s.writeAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) +
                           "\r\nConnection: close\r\n\r\n" + half);
          std::unique_lock lock(mu);
          // The predicate is tested before sleeping, so a notification sent before the wait began
          // is not missed. The time limit keeps the server's thread from blocking for good if the
          // first half is not reported.
          cv.wait_for(lock, test::kNetWaitLimit, [&] { return firstHalfSeen; });
          // Must come before the second write. The client's handler takes mu for each piece from
          // here on; if the server kept it while blocked on full socket buffers, the client could
          // not read on and both would wait for each other.
          lock.unlock();
          (void)s.writeAll(half);
        })}});
  std::string body;
  std::size_t largest = 0;
  // This request passes no head handler, since only the flow of the body matters here.
  const Status status = httpGet(getRequest(server.url("/")), nullptr, [&](std::string_view piece) {
    body.append(piece);
    largest = std::max(largest, piece.size());
    // Pieces need not end where the first half does, hence the comparison with >=. Later pieces
    // set the flag again, which changes nothing.
    if (body.size() >= half.size()) {
      std::lock_guard lock(mu);
      firstHalfSeen = true;
      cv.notify_all();
    }
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(body, half + half);
  EXPECT_LE(largest, 64u * 1024) << "pieces are handed on in bounded sizes";
}

// Both handlers can stop a transfer by returning false, and a stop asked for by the caller counts
// as success even though most of the promised 1000000 bytes are missing.
TEST(Http, HandlersThatStopEndTheTransferWithSuccess) {
  // The body never ends: only stopping ends these requests before their deadline.
  HttpTestServer server(
      {{"/", stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst piece")}});

  // The fetch is told to stop after one piece; the piece that triggers the stop is still part of
  // the body.
  const Fetched stopped = fetch(getRequest(server.url("/")), 1);
  EXPECT_TRUE(stopped.status.ok()) << stopped.status.message();
  EXPECT_EQ(stopped.pieces, 1);
  EXPECT_EQ(stopped.body, "first piece");

  int pieces = 0;
  const Status headOnly = httpGet(
      getRequest(server.url("/")), [](const HttpResponseHead&) { return false; },
      [&](std::string_view) {
        ++pieces;
        return true;
      });
  EXPECT_TRUE(headOnly.ok()) << headOnly.message();
  EXPECT_EQ(pieces, 0) << "a head handler that stops keeps the body from being read";
}

TEST(Http, RedirectsAreFollowedAndOnlyTheFinalHeadIsSeen) {
  // A Location without scheme and host is resolved against the address of the hop that sent it.
  // The query is there to show that it survives the redirect.
  const std::string toTarget = "Location: /target?q=1\r\n";
  HttpTestServer server({
      {"/moved", HttpRoute::raw(httpResponse("HTTP/1.1 301 Moved Permanently", "old", toTarget))},
      {"/hop1", HttpRoute::raw(httpResponse("HTTP/1.1 302 Found", "one",
                                            "Location: /hop2\r\nSet-Cookie: session=abc\r\n"))},
      {"/hop2", HttpRoute::raw(httpResponse("HTTP/1.1 307 Temporary Redirect", "two", toTarget))},
      {"/target", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "target body"))},
      {"/loop", HttpRoute::raw(httpResponse("HTTP/1.1 302 Found", "", "Location: /loop\r\n"))},
  });
  const struct {
    const char* path;
    // /moved leads straight to /target, which makes 2 requests; /hop1 passes through /hop2 first,
    // which makes 3.
    std::size_t requests;  // the hops and the target
  } cases[] = {{"/moved", 2}, {"/hop1", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server's record runs on across the cases, so the requests of this case are those from
    // this index on: the second case starts at 2 and ends at 5.
    const std::size_t before = server.requests().size();
    HttpRequest request = getRequest(server.url(c.path));
    request.headers = {{"x-kestrelbay-desktop-token", "tok123"}};
    const Fetched f = fetch(request);
    ASSERT_TRUE(f.status.ok()) << f.status.message();
    // A single "head" shows that the redirects' own heads are held back, and the body check below
    // that their bodies are too.
    EXPECT_EQ(f.events, (std::vector<std::string>{"head", "data"}));
    EXPECT_EQ(f.head.statusText(), "200 OK");
    EXPECT_EQ(f.body, "target body");
    const std::vector<test::RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), before + c.requests);
    EXPECT_EQ(seen.back().target, "/target?q=1");
    for (std::size_t i = before; i < seen.size(); ++i) {
      // The line breaks on both sides make this match a whole header line, so a changed name, a
      // changed value or text added to either would fail.
      EXPECT_THAT(seen[i].head, HasSubstr("\r\nx-kestrelbay-desktop-token: tok123\r\n"))
          << "every hop carries the request's headers as given";
      EXPECT_THAT(seen[i].head, Not(HasSubstr("Cookie")))
          << "a cookie set by a hop is not sent back";
    }
  }

  // /loop names itself as its target, so there is no final answer to report. The client has to
  // give up by itself, and its error starts with the prefix for the URL that was asked for.
  const std::string loopUrl = server.url("/loop");
  const Fetched loop = fetch(getRequest(loopUrl));
  ASSERT_FALSE(loop.status.ok());
  EXPECT_THAT(loop.status.message(), StartsWith(httpErrorPrefix(loopUrl)));
  EXPECT_THAT(loop.status.message(), HasSubstr("redirect"));
  EXPECT_EQ(loop.heads, 0);
}

// A request that follows no redirect sees the redirect as its response, and neither it nor its
// headers reach the address the redirect names (another port here).
TEST(Http, ARequestThatFollowsNoRedirectGetsTheRedirectAsItsAnswer) {
  // This server has to exist first, because its port becomes part of the Location header that the
  // other one sends.
  HttpTestServer elsewhere({{"/target", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "there"))}});
  const std::string location = "Location: " + elsewhere.url("/target") + "\r\n";
  HttpTestServer server({
      {"/307", HttpRoute::raw(httpResponse("HTTP/1.1 307 Temporary Redirect", "moved", location))},
      {"/301", HttpRoute::raw(httpResponse("HTTP/1.1 301 Moved Permanently", "", location))},
  });
  for (const char* path : {"/307", "/301"}) {
    SCOPED_TRACE(path);
    HttpRequest request = getRequest(server.url(path));
    request.headers = {{"x-kestrelbay-desktop-token", "tok123"}};
    request.followRedirects = false;
    const Fetched f = fetch(request);
    ASSERT_TRUE(f.status.ok()) << f.status.message();
    EXPECT_EQ(f.heads, 1);
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(f.head.status, path == std::string("/307") ? 307 : 301);
  }
  // One request for each path. This and the next check have to come before the followed request
  // below, which adds to both servers' records.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";

  // The same request with redirects followed goes on to the other port: the server is sound.
  const Fetched followed = fetch(getRequest(server.url("/307")));
  ASSERT_TRUE(followed.status.ok()) << followed.status.message();
  EXPECT_EQ(followed.body, "there");
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// Header names are case-insensitive in HTTP, but the test still demands the spelling the caller
// chose. It also covers punctuation that is allowed in a name, and a colon inside a value.
TEST(Http, SendsTheRequestHeadersAsGivenAndNothingOfItsOwn) {
  HttpTestServer server({{"/h", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", ""))}});
  HttpRequest request = getRequest(server.url("/h"));
  request.headers = {{"X-Kestrelbay-Desktop-Token", "abc123"},
                     {"x-lower-case", "kept as given"},
                     {"X-Token.Chars_~!", "a: b; c"}};
  const Fetched f = fetch(request);
  ASSERT_TRUE(f.status.ok()) << f.status.message();
  const std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, StartsWith("GET /h HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("\r\nX-Kestrelbay-Desktop-Token: abc123\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("\r\nx-lower-case: kept as given\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("\r\nX-Token.Chars_~!: a: b; c\r\n"));
  EXPECT_THAT(seen[0].head, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(seen[0].head, Not(HasSubstr("Cookie")));
}

// A line break in a name or value would let one header smuggle in a second one, so the client has
// to reject the request as a whole instead of dropping or repairing the header.
TEST(Http, InvalidRequestHeadersAreRefusedBeforeAnythingIsSent) {
  HttpTestServer server({{"/h", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", ""))}});
  const std::string url = server.url("/h");
  const struct {
    const char* what;
    // Held as std::string so that a value can contain NUL. The last case passes the length 3 for
    // the same reason: built from the bare literal, the value would end after "a" and be valid.
    std::pair<std::string, std::string> header;
  } cases[] = {
      {"a space in the name", {"Bad Name", "x"}},
      {"an empty name", {"", "x"}},
      {"a colon in the name", {"X-Colon:", "x"}},
      {"a line feed in the name", {"X-Name\nInjected", "x"}},
      {"CR LF in the value", {"X-Split", "a\r\nInjected: 1"}},
      {"CR in the value", {"X-Cr", "a\rb"}},
      {"LF in the value", {"X-Lf", "a\nb"}},
      {"NUL in the value", {"X-Nul", std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = getRequest(url);
    // A valid header before the bad one does not let the request through.
    request.headers = {{"X-Fine", "fine"}, c.header};
    const Fetched f = fetch(request);
    ASSERT_FALSE(f.status.ok());
    // The whole message is compared. It names the offending header exactly as given, not the valid
    // one before it, and leaves the value out.
    EXPECT_EQ(f.status.message(),
              httpErrorPrefix(url) + "invalid request header \"" + c.header.first + "\"");
    EXPECT_EQ(f.heads, 0);
  }
  // Checked once after the loop, which covers every case: a single request that got through would
  // show here.
  EXPECT_EQ(server.requests().size(), 0u) << "an invalid request is never sent";
}

TEST(Http, TheDeadlineEndsAStalledBody) {
  HttpTestServer server(
      {{"/", stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes")}});
  const std::string url = server.url("/");
  HttpRequest request;
  request.url = url;
  // Taken before the request starts, so the time measured includes connecting and the head, as the
  // deadline does.
  const auto start = Clock::now();
  request.deadline = start + 500ms;
  const Fetched f = fetch(request);
  const auto end = Clock::now();
  ASSERT_FALSE(f.status.ok());
  EXPECT_THAT(f.status,
              FailsWith(StatusCode::deadline_exceeded, httpErrorPrefix(url) + "deadline exceeded"));
  // A failed transfer can still have delivered a good head and part of the body, so a caller must
  // look at the returned status before it treats what it collected as complete.
  EXPECT_EQ(f.head.status, 200);
  EXPECT_EQ(f.body, "some bytes") << "the part before the deadline was handed on";
  // Not given up early (system timers may fire a little before their time), nor much later.
  EXPECT_GE(end, start + 450ms);
  // Together with the check above, the request has to end between 450 and 1500 ms after the start.
  EXPECT_LT(end, *request.deadline + 1s) << msBetween(*request.deadline, end) << " ms late";
}

TEST(Http, TheDeadlineBoundsAnAnswerThatTricklesIn) {
  // One byte every 100 ms: each arrives well within any step timeout, so only a deadline over
  // the whole exchange ends the request; the whole answer would take about 50 seconds.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 300\r\nX-Padding: " + std::string(150, 'p') +
      "\r\nConnection: close\r\n\r\n";
  // The head comes to 222 bytes, so the whole answer is 522 bytes or about 52 seconds at 100 ms
  // each. The padding makes the head alone take some 22 seconds, far beyond the 500 ms deadline.
  const std::string body(300, 'b');
  const struct {
    const char* what;
    // How much goes out before the trickle starts: 0 slows down the answer from its first byte,
    // head.size() delivers the head at once and slows down only the body.
    std::size_t sentAtOnce;
  } cases[] = {{"the head trickles", 0}, {"the body trickles", head.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTestServer server({{"/", HttpRoute::trickle(head + body, c.sentAtOnce, 100ms)}});
    const std::string url = server.url("/");
    HttpRequest request;
    request.url = url;
    const auto start = Clock::now();
    request.deadline = start + 500ms;
    const Fetched f = fetch(request);
    const auto end = Clock::now();
    ASSERT_FALSE(f.status.ok());
    EXPECT_THAT(f.status, FailsWith(StatusCode::deadline_exceeded,
                                    httpErrorPrefix(url) + "deadline exceeded"));
    EXPECT_GE(end, start + 450ms);
    EXPECT_LT(end, *request.deadline + 1s) << msBetween(*request.deadline, end) << " ms late";
    if (c.sentAtOnce == 0) {
      EXPECT_EQ(f.heads, 0) << "no head can have arrived";
    } else {
      EXPECT_EQ(f.head.status, 200);
      EXPECT_FALSE(f.body.empty()) << "some of the body arrived before the deadline";
      EXPECT_LT(f.body.size(), body.size());
      // About five bytes fit into 500 ms, but the exact number depends on timing, so the body is
      // compared with as many letters as came.
      EXPECT_EQ(f.body, std::string(f.body.size(), 'b'));
    }
  }
}

// The deadline is checked before connecting, so even a local server that would answer at once gets
// no request.
TEST(Http, ADeadlineThatHasPassedFailsWithoutSending) {
  HttpTestServer server({{"/", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "late"))}});
  const std::string url = server.url("/");
  for (const auto ago : {0ms, 1ms, 1000ms}) {
    SCOPED_TRACE(std::to_string(ago.count()) + " ms ago");
    HttpRequest request;
    request.url = url;
    // Computed anew in each round. With 0 ms the deadline is the present moment, which has been
    // reached by the time the client looks: reaching it counts as exceeding it.
    request.deadline = Clock::now() - ago;
    const Fetched f = fetch(request);
    ASSERT_FALSE(f.status.ok());
    EXPECT_THAT(f.status, FailsWith(StatusCode::deadline_exceeded,
                                    httpErrorPrefix(url) + "deadline exceeded"));
    EXPECT_EQ(f.heads, 0);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

// The idle limit covers the gap between arrivals, not the whole transfer. At 50 ms a byte, the
// steady body takes about a second, over three times the 300 ms limit, and still succeeds.
TEST(Http, TheIdleLimitEndsAStalledBodyButNotOneThatKeepsComing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\n";
  HttpTestServer server({
      {"/stall", stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes")},
      // About a second in all, a byte every 50 ms.
      {"/steady", HttpRoute::trickle(head + std::string(20, 's'), head.size(), 50ms)},
  });
  const std::string url = server.url("/stall");
  HttpRequest request = getRequest(url);
  request.idleTimeout = 300ms;
  const auto start = Clock::now();
  const Fetched stalledBody = fetch(request);
  ASSERT_FALSE(stalledBody.status.ok());
  // Shares its code with a passed deadline; only the message tells the two apart.
  EXPECT_THAT(stalledBody.status, FailsWith(StatusCode::deadline_exceeded,
                                            httpErrorPrefix(url) + "no data for 300 ms"));
  EXPECT_GE(Clock::now(), start + 250ms);
  EXPECT_EQ(stalledBody.body, "some bytes");

  // The same request object goes out again, so the 300 ms limit still applies and only the address
  // differs.
  request.url = server.url("/steady");
  const Fetched steady = fetch(request);
  EXPECT_TRUE(steady.status.ok()) << steady.status.message();
  EXPECT_EQ(steady.body, std::string(20, 's'));
}

// Once a length was announced, the end of the connection does not count as the end of the body.
// "only this" is 9 bytes, hence "9 of 100" in the message.
TEST(Http, ABodyShorterThanItsContentLengthFails) {
  HttpTestServer server({{"/", HttpRoute::custom([](TcpStream& s) {
                            (void)s.writeAll(
                                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: "
                                "close\r\n\r\nonly this");
                            s.close();
                          })}});
  const std::string url = server.url("/");
  const Fetched cut = fetch(getRequest(url));
  ASSERT_FALSE(cut.status.ok()) << "a cut body is no success";
  EXPECT_EQ(cut.status.message(),
            httpErrorPrefix(url) + "the connection closed after 9 of 100 bytes");
  EXPECT_EQ(cut.head.status, 200);
  // The bytes that did arrive were handed on before the cut was noticed, so the handler has seen
  // them despite the failure.
  EXPECT_EQ(cut.body, "only this");
}

TEST(Http, InvalidUrlsAndRefusedConnectionsFailBeforeAnyHead) {
  // A loopback port that nothing listens on, so the URL is valid and the failure comes from
  // connecting.
  const std::string refused = loopbackUrl(test::closedLoopbackPort(), "/");
  // Besides the refused connection, the cases cover text that is no URL, a URL without a host, and
  // the schemes ftp and file, which this client does not accept.
  const struct {
    std::string url;
    const char* mentions;  // besides the prefix
  } cases[] = {
      {refused, "connect"},
      {"not a url", ""},
      {"", ""},
      {"http://", ""},
      {"ftp://127.0.0.1/file", ""},
      {"file:///etc/hostname", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.url + "\"");
    const Fetched f = fetch(getRequest(c.url));
    ASSERT_FALSE(f.status.ok());
    // Built from the URL exactly as passed in, so even one that cannot be parsed is quoted back to
    // the caller.
    const std::string prefix = httpErrorPrefix(c.url);
    EXPECT_THAT(f.status.message(), StartsWith(prefix));
    EXPECT_GT(f.status.message().size(), prefix.size()) << "the error says what went wrong";
    // The prefix is cut off first, so the expected word has to appear in the reason itself and not
    // in the quoted URL.
    EXPECT_THAT(f.status.message().substr(prefix.size()), HasSubstr(c.mentions));
    EXPECT_EQ(f.heads, 0);
  }
}

}  // namespace
}  // namespace kb::platform
