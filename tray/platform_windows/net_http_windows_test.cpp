#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "platform/http.h"
#include "platform/net.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A connected pair of loopback streams.
struct StreamPair {
  std::unique_ptr<TcpStream> client, server;
};
StreamPair connectPair() {
  auto listener = listenLoopback();
  EXPECT_TRUE(listener.ok()) << listener.message();
  if (!listener) return {};
  auto client = connectLoopback((*listener)->port());
  EXPECT_TRUE(client.ok()) << client.message();
  auto server = (*listener)->accept();
  EXPECT_TRUE(server.ok()) << server.message();
  if (!client || !server) return {};
  return {std::move(*client), std::move(*server)};
}

std::string readToEnd(TcpStream& s) {
  std::string all;
  char buffer[4096];
  for (;;) {
    auto n = s.read(buffer, sizeof buffer);
    if (!n || *n == 0) return all;
    all.append(buffer, *n);
  }
}

// ---- TCP ----

TEST(NetWindows, LoopbackStreamCarriesBothWaysAndShutdownEndsOneDirection) {
  StreamPair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  const std::string big(300000, 'q');  // more than the socket buffers hold at once
  std::thread writer([&] {
    EXPECT_TRUE(p.client->writeAll(big).ok());
    p.client->shutdownWrite();
  });
  EXPECT_EQ(readToEnd(*p.server), big);
  writer.join();
  // The other direction still works after the client's shutdown.
  ASSERT_TRUE(p.server->writeAll("reply").ok());
  p.server->close();
  EXPECT_EQ(readToEnd(*p.client), "reply");
  char c;
  EXPECT_FALSE(p.server->read(&c, 1).ok()) << "a closed stream refuses reads";
  EXPECT_FALSE(p.server->writeAll("x").ok());
}

TEST(NetWindows, ListenerReportsItsPortAndRefusesATakenOne) {
  auto listener = listenLoopback();
  ASSERT_TRUE(listener.ok()) << listener.message();
  const std::uint16_t port = (*listener)->port();
  EXPECT_NE(port, 0);
  auto second = listenLoopback(port);
  EXPECT_FALSE(second.ok());
  (*listener)->close();
  auto refused = connectLoopback(port);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr(std::to_string(port)));
}

TEST(NetWindows, CloseFromAnotherThreadUnblocksAcceptAndRead) {
  auto listener = listenLoopback();
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> entered{false};
  Status acceptResult;
  std::thread acceptor([&] {
    entered = true;
    acceptResult = (*listener)->accept().status();
  });
  while (!entered) std::this_thread::yield();
  (*listener)->close();
  acceptor.join();
  EXPECT_FALSE(acceptResult.ok());
  EXPECT_FALSE((*listener)->accept().ok());

  StreamPair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  entered = false;
  Result<std::size_t> readResult = std::size_t{0};
  std::thread reader([&] {
    char buffer[8];
    entered = true;
    readResult = p.server->read(buffer, sizeof buffer);
  });
  while (!entered) std::this_thread::yield();
  p.server->close();
  reader.join();
  EXPECT_FALSE(readResult.ok());
}

TEST(NetWindows, EveryConnectionOfAQuickSeriesIsAccepted) {
  // Connections arrive while the server is still busy with the one before, or just as it goes
  // back to accept(): the moments where a wake-up for a new connection can be lost.
  auto listener = listenLoopback();
  ASSERT_TRUE(listener.ok()) << listener.message();
  constexpr int kRounds = 1000;
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (;;) {
      auto stream = (*listener)->accept();
      if (!stream) return;
      ++accepted;
      (*stream)->close();
    }
  });
  // Waits until the server has taken the connection and closed it; a connection left in the
  // backlog fails the read after the timeout instead of hanging the test.
  auto taken = [](TcpStream& client) {
    client.setReadTimeout(5s);
    char c;
    return client.read(&c, 1).status();
  };
  int connections = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    auto first = connectLoopback((*listener)->port());
    auto second = connectLoopback((*listener)->port());
    ASSERT_TRUE(first && second);
    connections += 2;
    for (TcpStream* client : {first->get(), second->get()}) {
      Status s = taken(*client);
      EXPECT_TRUE(s.ok()) << "round " << round
                          << ": a connection was not accepted: " << s.message();
    }
  }
  (*listener)->close();
  server.join();
  EXPECT_EQ(accepted.load(), connections);
}

TEST(NetWindows, ReadTimeoutFailsAndLosesNothing) {
  StreamPair p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  p.server->setReadTimeout(100ms);
  char buffer[16];
  auto timedOut = p.server->read(buffer, sizeof buffer);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_THAT(timedOut.message(), HasSubstr("timed out"));
  // The stream still works, and what is sent after the timeout arrives whole.
  ASSERT_TRUE(p.client->writeAll("after").ok());
  p.server->setReadTimeout(0ms);
  std::string got;
  while (got.size() < 5) {
    auto n = p.server->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_GT(*n, 0u);
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "after");
}

// ---- HTTP ----

using test::HttpRoute;
using test::HttpTestServer;

// Every request of these tests has a deadline, so a client that stops making progress fails its
// test instead of hanging the run.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 30s; }

struct Fetched {
  Status status;
  HttpResponseHead head;
  std::string body;
  int pieces = 0;
};
Fetched fetch(HttpRequest request, std::size_t stopAfter = 0) {
  Fetched f;
  f.status = httpGet(
      request,
      [&](const HttpResponseHead& h) {
        f.head = h;
        return true;
      },
      [&](std::string_view piece) {
        f.body.append(piece);
        ++f.pieces;
        return stopAfter == 0 || f.body.size() < stopAfter;
      });
  return f;
}

TEST(HttpWindows, StatusTextIsTheServersReasonOrTheStandardOne) {
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 503 Try Later Please", 503, "503 Try Later Please"},
      {"HTTP/1.1 404 ", 404, "404 Not Found"},  // an empty reason phrase
      {"HTTP/1.1 410 ", 410, "410 Gone"},
      {"HTTP/1.1 299 ", 299, "299"},
  };
  for (const Case& c : cases) {
    HttpTestServer server(
        {{"/x",
          HttpRoute::raw(c.statusLine + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi")}});
    Fetched f = fetch({server.url("/x"), {}, soon(), {}});
    EXPECT_TRUE(f.status.ok()) << c.statusLine << ": " << f.status.message();
    EXPECT_EQ(f.head.status, c.status) << c.statusLine;
    EXPECT_EQ(f.head.statusText(), c.text) << c.statusLine;
    EXPECT_EQ(f.body, "hi") << "a status code is no failure";
  }
}

TEST(HttpWindows, SendsTheRequestsHeadersAndNoCookies) {
  HttpTestServer server({
      {"/first", HttpRoute::raw("HTTP/1.1 302 Found\r\nLocation: /second?q=1\r\n"
                                "Set-Cookie: session=abc\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n")},
      {"/second",
       HttpRoute::raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone")},
  });
  HttpRequest request{server.url("/first"), {{"x-kestrelbay-desktop-token", "tok123"}}, soon(), {}};
  Fetched f = fetch(request);
  ASSERT_TRUE(f.status.ok()) << f.status.message();
  EXPECT_EQ(f.head.statusText(), "200 OK");
  EXPECT_EQ(f.body, "done");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].head, HasSubstr("GET /second?q=1 HTTP/1.1\r\n"));
  for (const test::RecordedRequest& r : requests) {
    EXPECT_THAT(r.head, HasSubstr("x-kestrelbay-desktop-token: tok123\r\n"));
    EXPECT_THAT(r.head, Not(HasSubstr("Cookie")));
  }
}

TEST(HttpWindows, StreamsTheBodyAsItArrives) {
  // The server sends the second half only once the client has taken the first: a client that
  // waited for the whole body before calling the handler would never get it.
  std::mutex mu;
  std::condition_variable cv;
  bool firstHalfSeen = false;
  const std::string half(100000, 'h');
  HttpTestServer server(
      {{"/", HttpRoute::custom([&](TcpStream& s) {
          (void)s.writeAll("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) +
                           "\r\nConnection: close\r\n\r\n" + half);
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, 30s, [&] { return firstHalfSeen; });
          lock.unlock();
          (void)s.writeAll(half);
        })}});
  std::string body;
  std::size_t largest = 0;
  Status status = httpGet({server.url("/"), {}, soon(), {}}, nullptr, [&](std::string_view piece) {
    body.append(piece);
    largest = std::max(largest, piece.size());
    if (body.size() >= half.size()) {
      std::lock_guard<std::mutex> lock(mu);
      firstHalfSeen = true;
      cv.notify_all();
    }
    return true;
  });
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(body, half + half);
  EXPECT_LE(largest, 64u * 1024);
}

TEST(HttpWindows, HandlersReturningFalseStopWithSuccess) {
  // The body never ends: only stopping ends the request.
  HttpTestServer server(
      {{"/", HttpRoute::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst piece")
                 .stall(0, std::chrono::hours(1))}});
  Fetched stopped = fetch({server.url("/"), {}, soon(), {}}, 1);
  EXPECT_TRUE(stopped.status.ok()) << stopped.status.message();
  EXPECT_EQ(stopped.body, "first piece");

  bool dataCalled = false;
  Status headOnly = httpGet(
      {server.url("/"), {}, soon(), {}}, [](const HttpResponseHead&) { return false; },
      [&](std::string_view) { return dataCalled = true; });
  EXPECT_TRUE(headOnly.ok()) << headOnly.message();
  EXPECT_FALSE(dataCalled);
}

TEST(HttpWindows, DeadlineOrIdleLimitPassingMidBodyFails) {
  HttpTestServer server(
      {{"/", HttpRoute::raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes")
                 .stall(0, std::chrono::hours(1))}});
  const auto start = std::chrono::steady_clock::now();
  Fetched late = fetch({server.url("/"), {}, start + 500ms, {}});
  ASSERT_FALSE(late.status.ok());
  EXPECT_THAT(late.status.message(), HasSubstr("deadline exceeded"));
  EXPECT_EQ(late.body, "some bytes");
  // Not given up early (system timers may fire a little before their time).
  EXPECT_GE(std::chrono::steady_clock::now(), start + 450ms);

  Fetched idle = fetch({server.url("/"), {}, {}, 300ms});
  ASSERT_FALSE(idle.status.ok());
  EXPECT_THAT(idle.status.message(), HasSubstr("idle"));
  EXPECT_EQ(idle.body, "some bytes");

  Fetched already = fetch({server.url("/"), {}, start - 1s, {}});
  EXPECT_THAT(already.status.message(), HasSubstr("deadline exceeded"));
}

TEST(HttpWindows, TheDeadlineBoundsAnAnswerThatTricklesIn) {
  // One byte every 100 ms: each arrives well within any step timeout, so only a deadline over
  // the whole exchange ends the request; the whole answer would take about 50 seconds.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 300\r\nX-Padding: " + std::string(150, 'p') +
      "\r\nConnection: close\r\n\r\n";
  const std::string body(300, 'b');
  struct Case {
    std::string what;
    std::size_t sentAtOnce;
  };
  for (const Case& c : {Case{"the head trickles", 0}, Case{"the body trickles", head.size()}}) {
    SCOPED_TRACE(c.what);
    HttpTestServer server({{"/", HttpRoute::trickle(head + body, c.sentAtOnce, 100ms)}});
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 500ms;
    Fetched f = fetch({server.url("/"), {}, deadline, {}});
    const auto end = std::chrono::steady_clock::now();
    ASSERT_FALSE(f.status.ok());
    EXPECT_THAT(f.status.message(), HasSubstr("deadline exceeded"));
    // Not given up early (system timers may fire a little before their time), nor much later.
    EXPECT_GE(end, start + 450ms);
    EXPECT_LT(end, deadline + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(end - deadline).count()
        << " ms past the deadline";
    if (c.sentAtOnce == 0) {
      EXPECT_EQ(f.head.status, 0) << "no head can have arrived";
    } else {
      EXPECT_EQ(f.head.status, 200);
      EXPECT_FALSE(f.body.empty()) << "some of the body arrived before the deadline";
      EXPECT_LT(f.body.size(), body.size());
      EXPECT_EQ(f.body, std::string(f.body.size(), 'b'));
    }
  }
}

TEST(HttpWindows, ABodyCutShortOfItsDeclaredLengthFails) {
  HttpTestServer server({{"/", HttpRoute::custom([](TcpStream& s) {
                            (void)s.writeAll(
                                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: "
                                "close\r\n\r\nonly this");
                            s.close();
                          })}});
  Fetched cut = fetch({server.url("/"), {}, soon(), {}});
  ASSERT_FALSE(cut.status.ok());
  EXPECT_THAT(cut.status.message(), HasSubstr("9 of 100"));
}

TEST(HttpWindows, BadRequestsAndRefusedConnectionsFail) {
  auto listener = listenLoopback();
  ASSERT_TRUE(listener.ok());
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/";
  (*listener)->close();
  for (const std::string& url : {refusedUrl, std::string("not a url"),
                                 std::string("ftp://127.0.0.1/file"), std::string("")}) {
    bool called = false;
    Status s = httpGet(
        {url, {}, soon(), {}}, [&](const HttpResponseHead&) { return called = true; }, nullptr);
    EXPECT_FALSE(s.ok()) << url;
    EXPECT_THAT(s.message(), HasSubstr(url)) << "the error names the request";
    EXPECT_FALSE(called) << url;
  }
  Status badHeader =
      httpGet({"http://127.0.0.1:1/", {{"x-bad", "a\r\nInjected: 1"}}, {}, {}}, nullptr, nullptr);
  EXPECT_THAT(badHeader.message(), HasSubstr("invalid request header"));
}

}  // namespace
}  // namespace kb::platform
