#include <chrono>
#include <string>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/http.h"
#include "platform/net.h"

namespace kb::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::HttpRoute;
using test::HttpTestServer;

// Writes the bytes, then holds the connection open until the test ends.
HttpRoute stalled(std::string raw) {
  return HttpRoute::raw(std::move(raw)).stall(0, std::chrono::hours(1));
}

std::string response(const std::string& statusLine, const std::string& body,
                     const std::string& extraHeaders = "") {
  return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// What the handlers saw, in order: "head:<status text>" and the body pieces.
struct Recorded {
  std::vector<std::string> events;
  std::string body;
  int heads = 0;
  int pieces = 0;
};

Status get(const std::string& url, Recorded& r, HttpRequest request = {}) {
  request.url = url;
  return httpGet(
      request,
      [&](const HttpResponseHead& head) {
        ++r.heads;
        r.events.push_back("head:" + head.statusText());
        EXPECT_EQ(head.statusText().substr(0, 3), std::to_string(head.status));
        return true;
      },
      [&](std::string_view piece) {
        if (r.events.empty() || r.events.back() != "data") r.events.push_back("data");
        ++r.pieces;
        r.body.append(piece);
        return true;
      });
}

TEST(Http, StatusTextComesFromTheStatusLine) {
  const struct {
    const char* path;
    const char* statusLine;
    const char* statusText;
  } cases[] = {
      {"/404", "HTTP/1.1 404 Not Found", "404 Not Found"},
      {"/418", "HTTP/1.1 418 I'm a teapot", "418 I'm a teapot"},
      {"/503", "HTTP/1.0 503 Busy right now", "503 Busy right now"},
      {"/200-empty-reason", "HTTP/1.1 200 ", "200 OK"},
      {"/200-no-reason", "HTTP/1.1 200", "200 OK"},
      {"/404-no-reason", "HTTP/1.1 404", "404 Not Found"},
      {"/299-unknown", "HTTP/1.1 299", "299"},
  };
  HttpTestServer server;
  for (const auto& c : cases) server.route(c.path, HttpRoute::raw(response(c.statusLine, "body")));
  for (const auto& c : cases) {
    Recorded r;
    const Status s = get(server.url(c.path), r);
    ASSERT_TRUE(s.ok()) << c.path << ": " << s.message();
    EXPECT_EQ(r.events, (std::vector<std::string>{std::string("head:") + c.statusText, "data"}))
        << c.path;
    EXPECT_EQ(r.body, "body");
  }
}

TEST(Http, BodyIsStreamedAfterTheHeadAndEmptyBodiesStillGetTheHead) {
  std::string big;
  for (int i = 0; big.size() < 512 * 1024; ++i) big += std::to_string(i) + ",";
  std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    const std::string piece = big.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  HttpTestServer server({
      {"/big", HttpRoute::raw(chunked)},
      {"/empty", HttpRoute::raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")},
  });

  Recorded r;
  ASSERT_TRUE(get(server.url("/big"), r).ok());
  EXPECT_EQ(r.events, (std::vector<std::string>{"head:200 OK", "data"}));
  EXPECT_EQ(r.body, big);
  EXPECT_GT(r.pieces, 1) << "the body arrives in pieces, not as a whole";

  Recorded empty;
  ASSERT_TRUE(get(server.url("/empty"), empty).ok());
  EXPECT_EQ(empty.events, std::vector<std::string>{"head:204 No Content"});
}

TEST(Http, HandlersThatStopEndTheTransferWithSuccess) {
  HttpTestServer server({{"/big", stalled(response("HTTP/1.1 200 OK", std::string(300000, 'z')))}});
  HttpRequest request;
  request.url = server.url("/big");

  int pieces = 0;
  Status s = httpGet(
      request, [](const HttpResponseHead&) { return true; },
      [&](std::string_view) {
        ++pieces;
        return false;
      });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(pieces, 1);

  pieces = 0;
  s = httpGet(
      request, [](const HttpResponseHead&) { return false; },
      [&](std::string_view) {
        ++pieces;
        return true;
      });
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(pieces, 0) << "a head handler that stops keeps the body from being read";
}

TEST(Http, RedirectsAreFollowedAndOnlyTheFinalHeadIsSeen) {
  const std::string target = "Location: /target\r\n";
  HttpTestServer server({
      {"/moved", HttpRoute::raw(response("HTTP/1.1 301 Moved Permanently", "old", target))},
      {"/hop1", HttpRoute::raw(response("HTTP/1.1 302 Found", "one", "Location: /hop2\r\n"))},
      {"/hop2", HttpRoute::raw(response("HTTP/1.1 307 Temporary Redirect", "two", target))},
      {"/target", HttpRoute::raw(response("HTTP/1.1 200 OK", "target body"))},
      {"/loop", HttpRoute::raw(response("HTTP/1.1 302 Found", "", "Location: /loop\r\n"))},
      {"/no-location", HttpRoute::raw(response("HTTP/1.1 302 Found", "stay"))},
  });
  for (const char* path : {"/moved", "/hop1"}) {
    Recorded r;
    ASSERT_TRUE(get(server.url(path), r).ok()) << path;
    EXPECT_EQ(r.events, (std::vector<std::string>{"head:200 OK", "data"})) << path;
    EXPECT_EQ(r.body, "target body") << path;
  }
  // A redirect without a target is the final answer.
  Recorded stay;
  ASSERT_TRUE(get(server.url("/no-location"), stay).ok());
  EXPECT_EQ(stay.events, (std::vector<std::string>{"head:302 Found", "data"}));

  Recorded loop;
  const Status s = get(server.url("/loop"), loop);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("redirect"));
  EXPECT_EQ(loop.heads, 0);
}

TEST(Http, SendsTheRequestHeadersAndNothingOfItsOwn) {
  HttpTestServer server({{"/h", HttpRoute::raw(response("HTTP/1.1 200 OK", ""))}});
  HttpRequest request;
  request.headers = {{"X-Kestrelbay-Desktop-Token", "abc123"}};
  Recorded r;
  ASSERT_TRUE(get(server.url("/h"), r, request).ok());
  const std::vector<test::RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, HasSubstr("GET /h HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0].head, HasSubstr("\r\nX-Kestrelbay-Desktop-Token: abc123\r\n"));
  EXPECT_THAT(seen[0].head, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(seen[0].head, Not(HasSubstr("Cookie")));

  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}, {"", "x"}}) {
    HttpRequest invalid;
    invalid.headers = {bad};
    Recorded none;
    EXPECT_FALSE(get(server.url("/h"), none, invalid).ok()) << bad.first;
  }
  EXPECT_EQ(server.requests().size(), 1u) << "invalid requests are never sent";
}

TEST(Http, DeadlineAndIdleLimitEndAStalledBody) {
  HttpTestServer server({{"/stall", stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                                            "Connection: close\r\n\r\n12345")}});
  {
    HttpRequest request;
    request.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    Recorded r;
    const Status s = get(server.url("/stall"), r, request);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("deadline"));
    EXPECT_EQ(r.body, "12345") << "the part before the deadline was delivered";
  }
  {
    HttpRequest request;
    request.idleTimeout = std::chrono::milliseconds(200);
    Recorded r;
    const Status s = get(server.url("/stall"), r, request);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("no data arrived for 200 ms"));
  }
  {
    const std::size_t before = server.requests().size();
    HttpRequest request;
    request.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    Recorded r;
    const Status s = get(server.url("/stall"), r, request);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.message(), HasSubstr("deadline has already passed"));
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST(Http, TransportErrorsAreReported) {
  std::uint16_t closedPort;
  {
    Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
    ASSERT_TRUE(listener.ok());
    closedPort = (*listener)->port();
  }
  const struct {
    std::string url;
    const char* mentions;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "connect"},
      {"not a url", "HTTP request failed"},
      {"file:///etc/hostname", "HTTP request failed"},
  };
  for (const auto& c : cases) {
    Recorded r;
    const Status s = get(c.url, r);
    ASSERT_FALSE(s.ok()) << c.url;
    EXPECT_THAT(s.message(), HasSubstr(c.mentions)) << c.url;
    EXPECT_EQ(r.heads, 0);
  }
}

}  // namespace
}  // namespace kb::platform
