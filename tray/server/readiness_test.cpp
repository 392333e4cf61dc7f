/*
 * Tests the readiness query from the inside out: decoding a reply body, wording the waiting
 * message, then the whole exchange over loopback HTTP. The first two are plain tables without a
 * network. The network tests share a fixture whose server gets its route before the query is sent,
 * and whose record of requests shows what really went out. Replies that can't be used are expected
 * to end as not ready with kCouldNotVerify, so doubt holds an update back.
 */
#include "server/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "platform/net.h"

namespace kb {
namespace {

using test::HttpRoute;
using Reasons = std::vector<std::string>;

// A fixed text instead of a generated token, so that the header received can be compared with a
// known value.
const DesktopToken kToken("tok-0123456789_abcdefghijklmnopqrstuvwxyzABC");

TEST(ReadReadinessReplyTest, DecodesTheFirstValue) {
  struct Case {
    std::string body;
    bool ready;
    Reasons reasons;
  };
  const Case cases[] = {
      {R"({"ready":true,"reasons":[]})", true, {}},
      {R"({"ready":false,"reasons":["a","b"]})", false, {"a", "b"}},
      {R"({"ready":true,"reasons":["kept, though ready"]})", true, {"kept, though ready"}},
      {"{}", false, {}},
      {" null ", false, {}},
      {R"({"ready":null,"reasons":null})", false, {}},
      // Keys without regard to case, LONG S included; other keys and nested values ignored.
      {R"({"READY":true,"ReAsOnS":["x"]})", true, {"x"}},
      {"{\"rea\xC5\xBFon\xC5\xBF\":[\"x\"]}", false, {"x"}},
      {R"({"readyx":true,"reason":["x"],"other":{"ready":true,"reasons":[1]},"l":[{"ready":1}]})",
       false,
       {}},
      // A key given twice takes its later value, null included.
      {R"({"ready":true,"Ready":false})", false, {}},
      {R"({"ready":false,"READY":true})", true, {}},
      {R"({"ready":true,"ready":null})", false, {}},
      {R"({"reasons":["a"],"reasons":["b","c"]})", false, {"b", "c"}},
      {R"({"reasons":["a"],"reasons":null})", false, {}},
      // Whatever follows the first value is not read.
      {R"({"ready":true} and then garbage)", true, {}},
      {R"({"ready":true}{"ready":false})", true, {}},
      {"{\"ready\":false,\"reasons\":[\"caf\xC3\xA9 \\u00e9\\n\"]}\n",
       false,
       {"caf\xC3\xA9 \xC3\xA9\n"}},
  };
  for (const Case& c : cases) {
    const std::optional<Readiness> reply = readReadinessReply(c.body);
    // Has to be an ASSERT, because the lines below dereference the reply.
    ASSERT_TRUE(reply.has_value()) << c.body;
    EXPECT_EQ(reply->ready, c.ready) << c.body;
    EXPECT_EQ(reply->reasons, c.reasons) << c.body;
  }
}

TEST(ReadReadinessReplyTest, RefusesWhatIsNotAReply) {
  // One bad value refuses the whole reply, even after good ones: a later "ready":"no" undoes an
  // earlier true. The last body holds the byte FF, which can't occur in UTF-8.
  const std::string bodies[] = {
      "",
      "   \n",
      R"({"ready":"true"})",
      R"({"ready":1})",
      R"({"ready":[]})",
      R"({"ready":{}})",
      R"({"reasons":"a"})",
      R"({"reasons":{}})",
      R"({"reasons":["a",1]})",
      R"({"reasons":["a",null]})",
      R"({"reasons":["a",true]})",
      R"({"reasons":[["a"]]})",
      R"({"reasons":[{"a":"b"}]})",
      R"({"ready":true,"reasons":["ok"],"ready":"no"})",
      "[]",
      R"([{"ready":true}])",
      "true",
      "1",
      R"("ready")",
      R"({"ready":true)",
      R"({"ready":tru})",
      R"({"ready":true,})",
      R"({ready:true})",
      "{\"reasons\":[\"\xFF\"]}",
  };
  for (const std::string& body : bodies) {
    // Comparing with nullopt keeps a refusal apart from a decoded reply that is merely not ready,
    // such as the one "{}" gives.
    EXPECT_EQ(readReadinessReply(body), std::nullopt) << body;
  }
}

TEST(WaitingMessageTest, JoinsTheReasonsInOrder) {
  EXPECT_EQ(waitingMessage({}), "Update waits for: ");
  EXPECT_EQ(waitingMessage({"a"}), "Update waits for: a");
  EXPECT_EQ(waitingMessage({"a", "b", "c"}), "Update waits for: a, b, c");
  // The text is spelled out here, so a change to the constant's wording fails this test.
  EXPECT_EQ(waitingMessage({kCouldNotVerify}),
            "Update waits for: could not verify background work");
}

// GoogleTest builds a new fixture for each test, so each starts with its own server and an empty
// record of requests.
class QueryReadinessTest : public ::testing::Test {
 protected:
  // Asks as for a running server at the fixture's port; tests that vary the state or the port call
  // queryReadiness directly.
  Readiness query(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    return queryReadiness(ServerState::running, server_.port(), kToken, limit);
  }
  test::HttpTestServer server_;
};

// Without a running server there is nothing to ask.
TEST_F(QueryReadinessTest, StatesOtherThanRunningSendNothing) {
  // This answer matches none of the expected ones, so a query that was sent after all would show
  // in its result too.
  server_.route(kReadinessPath, HttpRoute(R"({"ready":false,"reasons":["busy"]})"));
  struct Case {
    ServerState state;
    Readiness expected;
  };
  const Case cases[] = {
      {ServerState::stopped, {true, {}}},
      {ServerState::error, {true, {}}},
      {ServerState::starting, {false, {"server is starting"}}},
      {ServerState::stopping, {false, {"server is stopping"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryReadiness(c.state, server_.port(), kToken), c.expected)
        << serverStateName(c.state);
  }
  EXPECT_TRUE(server_.requests().empty());
  // A running server at a port that can't be one.
  for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}}) {
    // 0 and 65536 lie just outside the accepted range of 1 to 65535.
    EXPECT_EQ(queryReadiness(ServerState::running, port, kToken),
              (Readiness{false, {kCouldNotVerify}}));
  }
}

TEST_F(QueryReadinessTest, SendsOneGetWithTheToken) {
  server_.route(kReadinessPath, HttpRoute(R"({"ready":true,"reasons":[]})"));
  EXPECT_EQ(query(), (Readiness{true, {}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/internal/update-readiness");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(requests[0].header("x-kestrelbay-desktop-token"), kToken.text());
  // The lookup above ignores case and yields a single value. This count shows a token sent twice,
  // and it also requires the exact spelling of the name.
  int tokenHeaders = 0;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "X-Kestrelbay-Desktop-Token") ++tokenHeaders;
  }
  EXPECT_EQ(tokenHeaders, 1) << requests[0].head;
}

TEST_F(QueryReadinessTest, TakesTheAnswerOfA200AndNothingElse) {
  const Readiness unverified{false, {kCouldNotVerify}};
  // 70 KiB is 71680 bytes, more than the 65536 that are read, so the body is cut inside this
  // string and can't be decoded.
  const std::string longReason(70 * 1024, 'r');
  struct Case {
    const char* name;
    HttpRoute route;
    Readiness expected;
  };
  // Two cases pin how the transfer itself is judged. With 100 KiB of spaces the reader stops at
  // its limit by its own choice, and that must still count as a good transfer. With a declared
  // length of 100 only 14 bytes come, and the reply is refused although those bytes alone would
  // decode to ready.
  const Case cases[] = {
      {"ready", HttpRoute(R"({"ready":true,"reasons":[]})"), {true, {}}},
      {"not ready", HttpRoute(R"({"ready":false,"reasons":["a","b"]})"), {false, {"a", "b"}}},
      {"chunked",
       HttpRoute(R"({"ready":false,"reasons":["a"]})").framing(HttpRoute::Framing::chunked),
       {false, {"a"}}},
      {"empty object", HttpRoute("{}"), {false, {}}},
      {"null", HttpRoute("null"), {false, {}}},
      {"text after the value", HttpRoute(R"({"ready":true} trailing text)"), {true, {}}},
      {"value within the first 64 KiB of a longer body",
       HttpRoute(R"({"ready":true})" + std::string(100 * 1024, ' ')),
       {true, {}}},
      {"value longer than 64 KiB",
       HttpRoute(R"({"ready":false,"reasons":[")" + longReason + R"("]})"), unverified},
      {"ready as a string", HttpRoute(R"({"ready":"true"})"), unverified},
      {"empty body", HttpRoute(""), unverified},
      {"503", HttpRoute::status(503, R"({"ready":true,"reasons":[]})"), unverified},
      {"201", HttpRoute::status(201, R"({"ready":true,"reasons":[]})"), unverified},
      {"404", HttpRoute::status(404, R"({"ready":true,"reasons":[]})"), unverified},
      {"body cut short", HttpRoute(R"({"ready":true})").declaredLength(100), unverified},
  };
  for (const Case& c : cases) {
    server_.route(kReadinessPath, c.route);
    EXPECT_EQ(query(), c.expected) << c.name;
  }
}

// A redirect is an answer that is not 200: the token never reaches the address it names, which
// would say ready.
TEST_F(QueryReadinessTest, ARedirectIsUnverifiedAndTheTokenStaysWithTheServer) {
  test::HttpTestServer elsewhere;
  elsewhere.route(kReadinessPath, HttpRoute(R"({"ready":true,"reasons":[]})"));
  // The target has the same path on another port, so a followed redirect would find a working
  // route there.
  const std::string target =
      "http://127.0.0.1:" + std::to_string(elsewhere.port()) + std::string(kReadinessPath);
  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    server_.route(kReadinessPath, HttpRoute::redirect(target, code));
    EXPECT_EQ(query(), (Readiness{false, {kCouldNotVerify}}));
  }
  // Five codes with one request each; a second try after a redirect would raise the number.
  EXPECT_EQ(server_.requests().size(), 5u);
  // The message is evaluated only when the expectation fails, and then the list has an entry, so
  // front() isn't called on an empty one.
  EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().head;
}

TEST_F(QueryReadinessTest, NoListenerIsUnverified) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The listener goes away at the end of this block,
    // which leaves a number that was valid a moment ago but has no listener of ours.
    auto listener = platform::listenLoopback(0);
    ASSERT_TRUE(listener.ok()) << listener.message();
    port = (*listener)->port();
  }
  EXPECT_EQ(queryReadiness(ServerState::running, port, kToken),
            (Readiness{false, {kCouldNotVerify}}));
}

// The limit covers the whole exchange: a server that never answers, and one that sends its body
// a byte at a time (never idle for long, but never done within the limit), are both given up.
TEST_F(QueryReadinessTest, GivesUpAtTheLimit) {
  // The body says ready, so a query that waited past its limit and took the answer would fail the
  // comparison.
  const std::string body = R"({"ready":true,"reasons":[]})";
  struct Case {
    const char* name;
    HttpRoute route;
  };
  const Case cases[] = {
      {"never answers", HttpRoute(body).headDelay(std::chrono::seconds(20))},
      {"trickles", HttpRoute::custom([body](platform::TcpStream& stream) {
         // The head goes out at once with the full length, so status 200 arrives in time and only
         // the body is late.
         std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n";
         if (!stream.writeAll(head).ok()) return;
         for (const char c : body) {
           // Each pause is shorter than the 300 ms limit, so a timeout that starts anew with every
           // byte would not end this exchange; only a deadline for the whole does.
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           if (!stream.writeAll(std::string_view(&c, 1)).ok()) return;  // the client gave up
         }
       })},
  };
  for (const Case& c : cases) {
    server_.route(kReadinessPath, c.route);
    // The result alone doesn't show when the query gave up, so the elapsed time is checked as
    // well.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(query(std::chrono::milliseconds(300)), (Readiness{false, {kCouldNotVerify}}))
        << c.name;
    // Far below what either server takes (20 s, 2.8 s), far above the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500)) << c.name;
  }
}

}  // namespace
}  // namespace kb
