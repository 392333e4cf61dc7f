// What the libcurl client does beyond the contract of platform/http.h (platform/http_test.cpp):
// it takes answers that stretch HTTP's grammar as their senders meant them (which WinHTTP, under
// Wine at least, refuses), it follows the proxy settings of the environment, but never for
// loopback requests, and it loads libcurl only into its helper process, which gets nothing of
// this program but its three standard streams.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "gtest/gtest.h"
#include "platform/http.h"
#include "support/platform/http_contract_support.h"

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

std::string fileText(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The process ids of this process's children whose command line holds `argument`.
std::vector<std::string> childrenWith(const std::string& argument) {
  std::vector<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(fileText(task.path().string() + "/children"));
    for (std::string pid; children >> pid;) {
      if (fileText("/proc/" + pid + "/cmdline").find(argument) != std::string::npos) {
        found.push_back(pid);
      }
    }
  }
  return found;
}

// What each descriptor of the process is open on, by number.
std::map<int, std::string> descriptorsOf(const std::string& pid) {
  std::map<int, std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    fds[std::stoi(entry.path().filename().string())] = error ? "?" : target.string();
  }
  return fds;
}

// A file that a library opened without close-on-exec, the token in a request header: the
// helper, seen while it serves the request, has its three standard descriptors and nothing of
// this program's besides (what else it holds it opened itself: its connection), and the token
// is on neither its command line nor in its environment.
TEST(HttpPosix, TheHelperGetsOnlyItsStandardStreamsAndTheTokenOnlyThroughItsInput) {
  HttpTestServer server({{"/", HttpRoute::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                                   .stall(0, std::chrono::hours(1))}});
  test::TempDir dir;
  const std::string mine = dir.file("opened-by-a-library");
  const int leaked = ::open(mine.c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC, on purpose
  ASSERT_GE(leaked, 3);
  const std::string token = "tok-helper-sees-it-only-on-stdin-0123456789";
  HttpRequest request = getRequest(server.url("/"));
  request.headers = {{"x-kestrelbay-desktop-token", token}};
  bool seen = false;
  const Status s = httpGet(
      request,
      [&](const HttpResponseHead&) {
        // The helper is still there: the body has not come yet.
        const std::vector<std::string> helpers = childrenWith("--kestrelbay-http-helper");
        EXPECT_EQ(helpers.size(), 1u);
        for (const std::string& pid : helpers) {
          seen = true;
          const std::map<int, std::string> fds = descriptorsOf(pid);
          for (const int standard : {0, 1, 2}) EXPECT_EQ(fds.count(standard), 1u) << standard;
          for (const auto& [fd, target] : fds) {
            EXPECT_NE(target, mine) << "descriptor " << fd << " reached the helper";
          }
          EXPECT_EQ(fileText("/proc/" + pid + "/cmdline").find(token), std::string::npos);
          EXPECT_EQ(fileText("/proc/" + pid + "/environ").find(token), std::string::npos);
        }
        return false;
      },
      nullptr);
  ::close(leaked);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kb::platform
