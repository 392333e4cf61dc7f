// What the libcurl client does beyond the contract of platform/http.h (platform/http_test.cpp):
// it takes answers that stretch HTTP's grammar as their senders meant them (which WinHTTP, under
// Wine at least, refuses), it follows the proxy settings of the environment, but never for
// loopback requests, and it loads libcurl only into its helper process.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "gtest/gtest.h"
#include "platform/http.h"
#include "platform/http_contract_support.h"

namespace kb::platform {
namespace {

using test::fetch;
using test::Fetched;
using test::getRequest;
using test::httpResponse;
using test::HttpRoute;
using test::HttpTestServer;
using test::ScopedEnv;

TEST(HttpPosix, LooseAnswersAreTakenAsMeant) {
  const struct {
    const char* what;
    const char* statusLine;
    const char* reason;
    const char* statusText;
    const char* headers;
  } cases[] = {
      {"no space after the code", "HTTP/1.1 200", "", "200 OK", ""},
      {"no space after an error code", "HTTP/1.1 404", "", "404 Not Found", ""},
      {"no space after an unknown code", "HTTP/1.1 299", "", "299", ""},
      // Without a target a redirect is the final answer.
      {"a redirect without a target", "HTTP/1.1 302 Found", "Found", "302 Found", ""},
      {"a redirect to an empty target", "HTTP/1.1 302 Found", "Found", "302 Found",
       "Location: \r\n"},
  };
  HttpTestServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    server.route("/" + std::to_string(i),
                 HttpRoute::raw(httpResponse(cases[i].statusLine, "stay", cases[i].headers)));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Fetched f = fetch(getRequest(server.url("/" + std::to_string(i))));
    ASSERT_TRUE(f.status.ok()) << f.status.message();
    EXPECT_EQ(f.events, (std::vector<std::string>{"head", "data"}));
    EXPECT_EQ(f.head.reason, cases[i].reason);
    EXPECT_EQ(f.head.statusText(), cases[i].statusText);
    EXPECT_EQ(f.body, "stay");
  }
  EXPECT_EQ(server.requests().size(), std::size(cases)) << "no redirect was followed";
}

TEST(HttpPosix, TheEnvironmentsProxyServesOtherHostsButNeverLoopback) {
  // The proxy is a test server too: it answers the absolute target a client sends a proxy.
  const std::string remote = "http://kestrelbay-feed.invalid/feed.json";
  HttpTestServer proxy({{remote, HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "via proxy"))}});
  HttpTestServer local({{"/", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "direct"))}});
  const std::string proxyUrl = proxy.url("");
  ScopedEnv httpProxy("http_proxy", proxyUrl);
  ScopedEnv allProxy("ALL_PROXY", proxyUrl);
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

  const Fetched viaProxy = fetch(getRequest(remote));
  ASSERT_TRUE(viaProxy.status.ok()) << viaProxy.status.message();
  EXPECT_EQ(viaProxy.body, "via proxy");
  EXPECT_EQ(proxy.requestCount(remote), 1u);

  for (const std::string& url :
       {local.url("/"), "http://localhost:" + std::to_string(local.port()) + "/"}) {
    SCOPED_TRACE(url);
    const Fetched direct = fetch(getRequest(url));
    ASSERT_TRUE(direct.status.ok()) << direct.status.message();
    EXPECT_EQ(direct.body, "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 1u) << "loopback requests went through the proxy";

  // The environment's own exceptions still count besides loopback.
  ScopedEnv exception("no_proxy", "kestrelbay-feed.invalid");
  HttpRequest request = getRequest(remote);
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const Fetched unproxied = fetch(request);
  EXPECT_FALSE(unproxied.status.ok()) << "a .invalid name resolves nowhere";
  EXPECT_EQ(proxy.requests().size(), 1u) << "an excepted host went through the proxy";
}

TEST(HttpPosix, RequestsLeaveTheHttpLibraryOutOfThisProcess) {
  HttpTestServer server({{"/", HttpRoute::raw(httpResponse("HTTP/1.1 200 OK", "hello"))}});
  const Fetched f = fetch(getRequest(server.url("/")));
  ASSERT_TRUE(f.status.ok()) << f.status.message();
  EXPECT_EQ(f.body, "hello");
  std::ostringstream maps;
  maps << std::ifstream("/proc/self/maps").rdbuf();
  EXPECT_EQ(maps.str().find("libcurl"), std::string::npos) << "libcurl is mapped here";
  EXPECT_EQ(maps.str().find("libssl"), std::string::npos) << "libssl is mapped here";
}

}  // namespace
}  // namespace kb::platform
