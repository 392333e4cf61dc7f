#include "updater/control_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_testing.h"

namespace kb::updater {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

constexpr char kToken[] = "Zm9vYmFyLXRva2VuLWZvci10ZXN0cy0xMjM0NTY3ODk";
constexpr char kIdleJson[] =
    R"({"state":"idle","currentVersion":"1.0.2","availableVersion":null,"message":null})"
    "\n";
constexpr char kReadyJson[] =
    R"({"state":"ready","currentVersion":"1.0.2","availableVersion":"1.0.3","message":null})"
    "\n";

constexpr char kNotFoundReply[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "404 page not found\n";
constexpr char kEmptyJsonReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr char kNotReadyReply[] =
    "HTTP/1.1 409 Conflict\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"Update is not ready\"}\n";
constexpr char kMustWaitReply[] =
    "HTTP/1.1 409 Conflict\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 58\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"Background work must finish before installing\"}\n";

std::string jsonReply(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirectReply(const std::string& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A request head: the request line, a Host header, the extra lines given, the empty line.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& lines = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : lines) out += line + "\r\n";
  return out + "\r\n";
}
std::string withToken(const std::string& method, const std::string& target) {
  return request(method, target, {std::string("X-Kestrelbay-Desktop-Token: ") + kToken});
}

// The updater and supervisor as the endpoint sees them: records each hook call in order. The
// readiness query can be held until the test releases it.
class FakeUpdater {
 public:
  PublicUpdateStatus status{"idle", "1.0.2", std::nullopt, std::nullopt};
  Readiness readiness{true, {}};

  ControlHooks hooks() {
    ControlHooks h;
    h.status = [this] {
      record("status");
      std::lock_guard lock(mu_);
      return status;
    };
    h.requestCheck = [this] { record("check"); };
    h.readiness = [this] {
      record("readiness");
      std::unique_lock lock(mu_);
      // Bounded, so that a faulty server can't hang the test for ever.
      cv_.wait_for(lock, 20s, [&] { return !holdReadiness_; });
      return readiness;
    };
    h.markWaiting = [this](const std::string& version, const std::string& message) {
      record("markWaiting " + version + " " + message);
    };
    h.requestActivation = [this] { record("activate"); };
    return h;
  }

  void makeReady(Readiness r) {
    std::lock_guard lock(mu_);
    status = {"ready", "1.0.2", "1.0.3", std::nullopt};
    readiness = std::move(r);
  }
  void holdReadiness() {
    std::lock_guard lock(mu_);
    holdReadiness_ = true;
  }
  void releaseReadiness() {
    {
      std::lock_guard lock(mu_);
      holdReadiness_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `count` calls of the hook have been made.
  bool waitForCalls(const std::string& name, std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name)) >= count;
    });
  }
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holdReadiness_ = false;  // guarded by mu_
  Calls calls_;                 // guarded by mu_
};

// ---- The pure parts ----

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
  EXPECT_EQ(head->header("X-Kestrelbay-Desktop-Token"), "first");
  EXPECT_EQ(head->header("missing"), std::nullopt);

  // Bare line feeds end lines as well.
  const auto bare = readRequestHead("GET /status HTTP/1.1\nA: b\r\nC: d\n\n");
  ASSERT_TRUE(bare.ok()) << bare.message();
  EXPECT_EQ(bare->path, "/status");
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->headers.size(), 2u);
  EXPECT_EQ(bare->header("c"), "d");
}

TEST(RequestHeadTest, RefusesMalformedHeadsWithTheReason) {
  struct Case {
    std::string head;
    std::string error;
  };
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
  EXPECT_EQ(findHeadEnd(head), head.size() - 4);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\nA: b\n\nbody"), 21u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\nA: b\n\r\n"), 22u);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r"), std::nullopt);
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\nA: \rb\r\n"), std::nullopt);
  EXPECT_EQ(findHeadEnd("\r\n"), 2u);
  // Fed a byte at a time, scanning from the size before each byte finds the same end.
  std::size_t found = 0;
  for (std::size_t n = 1; n <= head.size() && found == 0; ++n) {
    if (auto end = findHeadEnd(std::string_view(head).substr(0, n), n - 1)) found = *end;
  }
  EXPECT_EQ(found, head.size() - 4);
}

TEST(CleanPathTest, CleansLikeAPath) {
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

// The whole exchange without sockets: the exact reply and the hooks it called, in order.
TEST(AnswerRequestTest, RoutesTokenMethodAndPath) {
  const std::string token = std::string("X-Kestrelbay-Desktop-Token: ") + kToken;
  const std::string shortToken = "X-Kestrelbay-Desktop-Token: " + std::string(kToken).substr(1);
  std::string wrong = kToken;
  wrong.back() ^= 1;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    Calls calls;
  };
  const Case cases[] = {
      {"status", withToken("GET", "/status"), jsonReply("200 OK", kIdleJson), {"status"}},
      {"query ignored",
       withToken("GET", "/status?x=1&y"),
       jsonReply("200 OK", kIdleJson),
       {"status"}},
      {"header name in any case",
       request("GET", "/status", {std::string("X-KESTRELBAY-DESKTOP-TOKEN:") + kToken + " \t"}),
       jsonReply("200 OK", kIdleJson),
       {"status"}},
      {"no token", request("GET", "/status"), kNotFoundReply, {}},
      {"wrong last byte",
       request("GET", "/status", {"x-kestrelbay-desktop-token: " + wrong}),
       kNotFoundReply,
       {}},
      {"token one byte short", request("GET", "/status", {shortToken}), kNotFoundReply, {}},
      {"token one byte long", request("GET", "/status", {token + "A"}), kNotFoundReply, {}},
      {"empty token",
       request("GET", "/status", {"X-Kestrelbay-Desktop-Token:"}),
       kNotFoundReply,
       {}},
      {"first value wrong, second right",
       request("GET", "/status", {"x-kestrelbay-desktop-token: " + wrong, token}),
       kNotFoundReply,
       {}},
      {"first value right, second wrong",
       request("GET", "/status", {token, "x-kestrelbay-desktop-token: " + wrong}),
       jsonReply("200 OK", kIdleJson),
       {"status"}},
      {"no token on check", request("POST", "/check"), kNotFoundReply, {}},
      {"no token on install, other method", request("DELETE", "/install"), kNotFoundReply, {}},
      {"unknown path", withToken("GET", "/nothing"), kNotFoundReply, {}},
      {"trailing slash", withToken("GET", "/status/"), kNotFoundReply, {}},
      {"root", withToken("GET", "/"), kNotFoundReply, {}},
      {"case of the path", withToken("GET", "/Status"), kNotFoundReply, {}},
      {"other method on status", withToken("POST", "/status"), kEmptyJsonReply, {}},
      {"lower-case get", withToken("get", "/status"), kEmptyJsonReply, {}},
      {"HEAD", withToken("HEAD", "/status"), kEmptyJsonReply, {}},
      {"GET on check", withToken("GET", "/check"), kEmptyJsonReply, {}},
      {"GET on install", withToken("GET", "/install"), kEmptyJsonReply, {}},
      {"lower-case post on install", withToken("post", "/install"), kEmptyJsonReply, {}},
      {"HEAD without the token: the length, no body",
       request("HEAD", "/status"),
       std::string(kNotFoundReply).substr(0, std::string(kNotFoundReply).size() - 19),
       {}},
      {"doubled slash", request("GET", "//status"), redirectReply("/status"), {}},
      {"dot element and query",
       request("GET", "/./status?a=b&c"),
       redirectReply("/status?a=b&c"),
       {}},
      {"dot-dot element", withToken("POST", "/a/../check"), redirectReply("/check"), {}},
      {"trailing dot", withToken("GET", "/status/."), redirectReply("/status"), {}},
      {"unknown path not clean", request("GET", "/x//y/"), redirectReply("/x/y/"), {}},
      {"empty query", withToken("GET", "//status?"), redirectReply("/status"), {}},
      {"check",
       withToken("POST", "/check"),
       jsonReply("202 Accepted", kIdleJson),
       {"check", "status"}},
      {"check with a body",
       request("POST", "/check", {token, "Content-Length: 9"}) + "{\"a\":1}\r\n",
       jsonReply("202 Accepted", kIdleJson),
       {"check", "status"}},
      {"install while idle", withToken("POST", "/install"), kNotReadyReply, {"status"}},
      {"bare line feeds",
       "GET /status HTTP/1.1\n" + token + "\n\n",
       jsonReply("200 OK", kIdleJson),
       {"status"}},
      {"HTTP/1.0",
       "GET /status HTTP/1.0\r\n" + token + "\r\n\r\n",
       jsonReply("200 OK", kIdleJson),
       {"status"}},
      {"HTTP/2.0",
       "GET /status HTTP/2.0\r\n" + token + "\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
       "505 HTTP Version Not Supported\n",
       {}},
      {"malformed head",
       "GET /status HTTP/1.1\r\n" + token + "\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 41\r\nConnection: close\r\n\r\n"
       "400 Bad Request: header line 2: no colon\n",
       {}},
  };
  for (const Case& c : cases) {
    FakeUpdater updater;
    const auto reply = answerRequest(c.request, updater.hooks(), kToken, 16 * 1024);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_EQ(updater.calls(), c.calls) << c.name;
  }
}

TEST(AnswerRequestTest, InstallAsksTheServerThenActsOrWaits) {
  struct Case {
    const char* name;
    Readiness readiness;
    std::string reply;
    Calls calls;
  };
  const Case cases[] = {
      {"ready",
       {true, {"ignored"}},
       jsonReply("202 Accepted", kReadyJson),
       {"status", "readiness", "status", "activate"}},
      {"not ready",
       {false, {"a", "b"}},
       kMustWaitReply,
       {"status", "readiness", "markWaiting 1.0.3 Update waits for: a, b"}},
      {"not ready without reasons",
       {false, {}},
       kMustWaitReply,
       {"status", "readiness", "markWaiting 1.0.3 Update waits for: "}},
  };
  for (const Case& c : cases) {
    FakeUpdater updater;
    updater.makeReady(c.readiness);
    const auto reply = answerRequest(withToken("POST", "/install"), updater.hooks(), kToken, 4096);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_EQ(updater.calls(), c.calls) << c.name;
  }

  // The status is served as the updater gives it, escaped for safe embedding.
  FakeUpdater updater;
  updater.status = {"error", "1.0.2", std::nullopt, "a<b>&c"};
  EXPECT_EQ(answerRequest(withToken("GET", "/status"), updater.hooks(), kToken, 4096),
            jsonReply("200 OK",
                      "{\"state\":\"error\",\"currentVersion\":\"1.0.2\","
                      "\"availableVersion\":null,\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n"));
}

TEST(AnswerRequestTest, IncompleteOrOversizedHeadsGetNoReply) {
  FakeUpdater updater;
  const std::string head = withToken("GET", "/status");
  EXPECT_EQ(answerRequest(head.substr(0, head.size() - 1), updater.hooks(), kToken, 4096),
            std::nullopt);
  EXPECT_EQ(answerRequest("", updater.hooks(), kToken, 4096), std::nullopt);
  // The limit counts the head with its empty line, not what follows it.
  EXPECT_EQ(answerRequest(head + "body", updater.hooks(), kToken, head.size()),
            jsonReply("200 OK", kIdleJson));
  EXPECT_EQ(answerRequest(head, updater.hooks(), kToken, head.size() - 1), std::nullopt);
  EXPECT_EQ(updater.calls(), Calls{"status"});
}

// ---- Over loopback sockets ----

struct Exchange {
  std::string reply;   // every byte received before the end of the stream
  bool ended = false;  // the server closed the connection (rather than the wait timing out)
};

// Reads until the end of the stream, at most `bound` between two pieces.
Exchange readToEnd(platform::TcpStream& stream, std::chrono::milliseconds bound = 20s) {
  Exchange out;
  stream.setReadTimeout(bound);
  char buffer[4096];
  for (;;) {
    const auto n = stream.read(buffer, sizeof buffer);
    if (!n.ok()) {
      // A reset also ends the stream; a timeout does not.
      out.ended = n.message().find("timed out") == std::string::npos;
      return out;
    }
    if (*n == 0) {
      out.ended = true;
      return out;
    }
    out.reply.append(buffer, *n);
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  void start(ControlLimits limits = {}) {
    auto started = startControlServer(updater_.hooks(), kToken, limits);
    ASSERT_TRUE(started.ok()) << started.message();
    server_ = std::move(*started);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(server_->url().rfind(prefix, 0), 0u) << server_->url();
    port_ = static_cast<std::uint16_t>(std::stoi(server_->url().substr(prefix.size())));
  }
  std::unique_ptr<platform::TcpStream> connect() {
    auto stream = platform::connectLoopback(port_);
    EXPECT_TRUE(stream.ok()) << stream.message();
    return stream.ok() ? std::move(*stream) : nullptr;
  }
  Exchange exchange(const std::string& bytes) {
    auto stream = connect();
    if (!stream) return {};
    EXPECT_TRUE(stream->writeAll(bytes).ok());
    return readToEnd(*stream);
  }

  FakeUpdater updater_;
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ControlServerTest, StartRefusesAnEmptyTokenAndMissingHooks) {
  FakeUpdater updater;
  auto noToken = startControlServer(updater.hooks(), "");
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(noToken.message(), "control endpoint: the desktop token is empty");
  ControlHooks hooks = updater.hooks();
  hooks.readiness = nullptr;
  auto noHook = startControlServer(hooks, kToken);
  ASSERT_FALSE(noHook.ok());
  EXPECT_EQ(noHook.message(), "control endpoint: a hook is missing");
}

TEST_F(ControlServerTest, AnswersOverTheWireAndClosesAfterEachReply) {
  start();
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(port_));
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"status", withToken("GET", "/status?q"), jsonReply("200 OK", kIdleJson)},
      {"no token", request("GET", "/status"), kNotFoundReply},
      {"unknown path", request("GET", "/status/"), kNotFoundReply},
      {"other method", withToken("PUT", "/status"), kEmptyJsonReply},
      {"redirect", request("GET", "/a/..//check?x=%20"), redirectReply("/check?x=%20")},
      {"check", withToken("POST", "/check"), jsonReply("202 Accepted", kIdleJson)},
      {"install while idle", withToken("POST", "/install"), kNotReadyReply},
      // The body goes unread, and the reply still arrives whole.
      {"check with a body",
       request("POST", "/check",
               {std::string("X-Kestrelbay-Desktop-Token: ") + kToken, "Content-Length: 32768"}) +
           std::string(32768, 'b'),
       jsonReply("202 Accepted", kIdleJson)},
  };
  for (const Case& c : cases) {
    const Exchange e = exchange(c.request);
    EXPECT_EQ(e.reply, c.reply) << c.name;
    EXPECT_TRUE(e.ended) << c.name;
  }
  // A request sent in pieces is read to its end.
  auto stream = connect();
  ASSERT_TRUE(stream);
  const std::string head = withToken("GET", "/status");
  for (std::size_t i = 0; i < head.size(); i += 7) {
    ASSERT_TRUE(stream->writeAll(std::string_view(head).substr(i, 7)).ok());
  }
  EXPECT_EQ(readToEnd(*stream).reply, jsonReply("200 OK", kIdleJson));
}

TEST_F(ControlServerTest, InstallOverTheWire) {
  start();
  updater_.makeReady({false, {"indexing", "thumbnails"}});
  EXPECT_EQ(exchange(withToken("POST", "/install")).reply, kMustWaitReply);
  updater_.makeReady({true, {}});
  EXPECT_EQ(exchange(withToken("POST", "/install")).reply, jsonReply("202 Accepted", kReadyJson));
  EXPECT_EQ(updater_.calls(), (Calls{"status", "readiness",
                                     "markWaiting 1.0.3 Update waits for: indexing, thumbnails",
                                     "status", "readiness", "status", "activate"}));
}

TEST_F(ControlServerTest, ParallelRequestsAreAllAnswered) {
  start();
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto stream = platform::connectLoopback(port_);
        if (!stream.ok() || !(*stream)->writeAll(withToken("GET", "/status")).ok()) continue;
        if (readToEnd(**stream).reply == jsonReply("200 OK", kIdleJson)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 160);
}

// With no head timeout to free slots, only dropping the oldest connection that is still reading
// its head lets a new client in once idle connections hold every slot.
TEST_F(ControlServerTest, IdleFloodDoesNotKeepAValidRequestOut) {
  start({/*maxConnections=*/32, /*headTimeout=*/std::chrono::hours(1), 16 * 1024});
  std::vector<std::unique_ptr<platform::TcpStream>> idle;
  for (int i = 0; i < 200; ++i) {
    auto stream = connect();
    ASSERT_TRUE(stream);
    if (i % 2 == 1) {
      ASSERT_TRUE(stream->writeAll("G").ok());  // a head that never ends
    }
    idle.push_back(std::move(stream));
  }
  const Exchange e = exchange(withToken("GET", "/status"));
  EXPECT_EQ(e.reply, jsonReply("200 OK", kIdleJson));
  // The oldest idle connection was dropped without a reply.
  const Exchange first = readToEnd(*idle.front());
  EXPECT_TRUE(first.ended);
  EXPECT_EQ(first.reply, "");
}

// A request inside a hook holds its slot: nothing is dropped to make room for a newcomer, which
// waits for the slot instead.
TEST_F(ControlServerTest, RequestInAHookKeepsItsSlot) {
  start({/*maxConnections=*/1, std::chrono::hours(1), 16 * 1024});
  updater_.makeReady({true, {}});
  updater_.holdReadiness();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  ASSERT_TRUE(updater_.waitForCalls("readiness", 1));
  auto status = connect();
  ASSERT_TRUE(status && status->writeAll(withToken("GET", "/status")).ok());
  updater_.releaseReadiness();
  EXPECT_EQ(readToEnd(*install).reply, jsonReply("202 Accepted", kReadyJson));
  EXPECT_EQ(readToEnd(*status).reply, jsonReply("200 OK", kReadyJson));
}

// The head timeout is a deadline for the whole head: a client that keeps sending a byte now and
// then is dropped all the same, without a reply.
TEST_F(ControlServerTest, SlowHeadIsDroppedWithoutReply) {
  start({32, /*headTimeout=*/500ms, 16 * 1024});
  auto stream = connect();
  ASSERT_TRUE(stream);
  const std::string head = withToken("GET", "/status");  // ~100 bytes: 2.5 s at 25 ms a byte
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (const char c : head) {
      if (stop || !stream->writeAll(std::string_view(&c, 1)).ok()) return;
      std::this_thread::sleep_for(25ms);
    }
  });
  const Exchange e = readToEnd(*stream);
  stop = true;
  trickle.join();
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.reply, "");

  // A connection that sends nothing at all goes the same way.
  auto silent = connect();
  ASSERT_TRUE(silent);
  const Exchange quiet = readToEnd(*silent);
  EXPECT_TRUE(quiet.ended);
  EXPECT_EQ(quiet.reply, "");
  EXPECT_TRUE(updater_.calls().empty());
}

TEST_F(ControlServerTest, OversizedHeadIsClosedWithoutReply) {
  start({32, 3s, /*maxHeadBytes=*/1024});
  const std::string base = withToken("GET", "/status");
  const auto padded = [&](std::size_t size) {
    const std::string filler = "X-Pad: ";
    std::string head = base.substr(0, base.size() - 2) + filler;
    head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
    return head;
  };
  ASSERT_EQ(padded(1024).size(), 1024u);
  EXPECT_EQ(exchange(padded(1024)).reply, jsonReply("200 OK", kIdleJson));
  const Exchange over = exchange(padded(1025));
  EXPECT_TRUE(over.ended);
  EXPECT_EQ(over.reply, "");
  // Bytes that never make a head.
  auto stream = connect();
  ASSERT_TRUE(stream);
  (void)stream->writeAll(std::string(64 * 1024, 'a'));  // may fail once the server has closed
  const Exchange flood = readToEnd(*stream);
  EXPECT_TRUE(flood.ended);
  EXPECT_EQ(flood.reply, "");
  EXPECT_EQ(updater_.calls(), Calls{"status"});
}

// close() does not wait for a hook: it cuts the connection at once, refuses new ones, and the
// request that was inside the readiness query starts nothing once it returns.
TEST_F(ControlServerTest, CloseWhileARequestIsInAHook) {
  start();
  updater_.makeReady({true, {}});
  updater_.holdReadiness();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  auto idle = connect();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(updater_.waitForCalls("readiness", 1));

  auto closed = std::async(std::launch::async, [&] { server_->close(); });
  const bool returned = closed.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "close() waited for the hook";
  const Exchange cut = readToEnd(*install);
  EXPECT_TRUE(cut.ended);
  EXPECT_EQ(cut.reply, "");
  EXPECT_TRUE(readToEnd(*idle).ended);
  EXPECT_FALSE(platform::connectLoopback(port_).ok());
  server_->close();  // again: nothing more to do

  updater_.releaseReadiness();
  closed.wait();
  server_.reset();  // joins the thread that was in the hook
  EXPECT_EQ(updater_.calls(), (Calls{"status", "readiness"}));
}

TEST_F(ControlServerTest, CloseFromAnotherThreadWhileServing) {
  start();
  std::atomic<bool> stop{false};
  std::thread client([&] {
    while (!stop) {
      auto stream = platform::connectLoopback(port_);
      if (!stream.ok()) return;  // closed
      if ((*stream)->writeAll(withToken("POST", "/check")).ok()) (void)readToEnd(**stream);
    }
  });
  ASSERT_TRUE(updater_.waitForCalls("check", 3));
  server_->close();
  stop = true;
  client.join();
  EXPECT_FALSE(platform::connectLoopback(port_).ok());
}

}  // namespace
}  // namespace kb::updater
