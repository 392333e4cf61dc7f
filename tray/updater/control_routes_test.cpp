/*
 * Sends raw request text to answerControlRequest and compares the whole reply byte by byte,
 * together with the list of hook calls it caused. A FakeUpdater supplies the hooks and records
 * those calls in order, so an empty list shows that a request was turned away before reaching the
 * updater. No socket is used: the first test walks through paths, tokens and methods, the second
 * through the install verdicts, and the last through heads that are cut short or too long.
 */
#include "updater/control_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/updater/control_test_support.h"

namespace kb::updater {
namespace {

using namespace testing;

// The reply to what a client sent, with hooks of the test's own and its start (if any) run as
// the server runs it, after the reply.
std::optional<std::string> answer(std::string_view received, const ControlHooks& hooks,
                                  std::string_view token, std::size_t maxHeadBytes) {
  ControlAnswer done =
      answerControlRequest(received, hooks, DesktopToken(std::string(token)), maxHeadBytes);
  // Makes the start show up in the recorded calls as well; it is empty unless an installation was
  // accepted.
  if (done.afterReply) done.afterReply();
  return done.reply;
}

TEST(ControlRoutesTest, RoutesTokenMethodAndPath) {
  const std::string token = std::string("X-Kestrelbay-Desktop-Token: ") + kToken;
  const std::string shortToken = "X-Kestrelbay-Desktop-Token: " + std::string(kToken).substr(1);
  std::string wrong = kToken;
  // Flips the lowest bit of the last character, so the value keeps its length and differs only at
  // its end.
  wrong.back() ^= 1;
  // `calls` lists the hooks in the order they must run; an empty list means that none may be
  // called.
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    Calls calls;
  };
  // The rows pin the order of the checks: version, clean path, known path, token, method. So
  // "//status" is redirected without a token, and DELETE on /install without one gets the 404, not
  // the empty JSON. With a repeated token header the first value decides. For HEAD the expected
  // text loses 19 bytes, "404 page not found" and its line feed, while Content-Length still counts
  // them. The body sent with /check is 9 bytes, 7 of JSON and a line end, and is ignored.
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
      {"install while idle", withToken("POST", "/install"), kNotReadyReply, {"install"}},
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
    // A new updater for each case, so that calls from an earlier one do not count.
    FakeUpdater updater;
    const auto reply = answer(c.request, updater.hooks(), kToken, 16 * 1024);
    // Stops here when there is no reply, because the next line dereferences it.
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
    EXPECT_EQ(updater.calls(), c.calls) << c.name;
  }
}

TEST(ControlRoutesTest, InstallRepliesWithTheWorkersVerdictAndStartsOnlyAfterTheReply) {
  struct Case {
    const char* name;
    InstallVerdict verdict;
    std::string reply;
    Calls calls;
  };
  // Even the accepted case calls only "install": the status in its reply comes with the worker's
  // answer, not from a second call to the status hook.
  const Case cases[] = {
      {"accepted", InstallVerdict::accepted, jsonReply("202 Accepted", kReadyJson), {"install"}},
      {"must wait", InstallVerdict::mustWait, kMustWaitReply, {"install"}},
      {"not ready", InstallVerdict::notReady, kNotReadyReply, {"install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpdater updater;
    updater.makeReady(c.verdict);
    // Calls the function itself, since answer() would run the start at once and hide whether it
    // came too early.
    ControlAnswer done = answerControlRequest(withToken("POST", "/install"), updater.hooks(),
                                              DesktopToken(kToken), 4096);
    ASSERT_TRUE(done.reply.has_value());
    EXPECT_EQ(*done.reply, c.reply);
    // Nothing starts while the reply is being made: the caller starts it once written.
    EXPECT_EQ(updater.calls(), c.calls);
    // A start is handed back for an accepted installation and for no other verdict.
    ASSERT_EQ(static_cast<bool>(done.afterReply), c.verdict == InstallVerdict::accepted);
    if (done.afterReply) {
      done.afterReply();
      // The activation is recorded only now, when the caller runs the start.
      EXPECT_EQ(updater.calls(), (Calls{"install", "activate"}));
    }
  }

  // The status is served as the updater gives it, escaped for safe embedding.
  FakeUpdater updater;
  updater.status = {"error", "1.0.2", std::nullopt, "a<b>&c"};
  EXPECT_EQ(answer(withToken("GET", "/status"), updater.hooks(), kToken, 4096),
            jsonReply("200 OK",
                      "{\"state\":\"error\",\"currentVersion\":\"1.0.2\","
                      "\"availableVersion\":null,\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n"));
}

TEST(ControlRoutesTest, IncompleteOrOversizedHeadsGetNoReply) {
  FakeUpdater updater;
  const std::string head = withToken("GET", "/status");
  // Without its last byte the head has no complete empty line, so its end is not found.
  EXPECT_EQ(answer(head.substr(0, head.size() - 1), updater.hooks(), kToken, 4096), std::nullopt);
  EXPECT_EQ(answer("", updater.hooks(), kToken, 4096), std::nullopt);
  // The limit counts the head with its empty line, not what follows it.
  EXPECT_EQ(answer(head + "body", updater.hooks(), kToken, head.size()),
            jsonReply("200 OK", kIdleJson));
  // One byte less than the head needs: the end lies beyond the limit, and the request counts as
  // incomplete although all of it was received.
  EXPECT_EQ(answer(head, updater.hooks(), kToken, head.size() - 1), std::nullopt);
  // Of the four requests above only the one that fitted reached a hook.
  EXPECT_EQ(updater.calls(), Calls{"status"});
}

}  // namespace
}  // namespace kb::updater
