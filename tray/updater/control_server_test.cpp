#include "updater/control_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/platform/net_testing.h"
#include "support/updater/control_test_support.h"

namespace kb::updater {
namespace {

using namespace testing;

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
      out.ended = n.code() != StatusCode::deadline_exceeded;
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
    auto started = startControlServer(updater_.hooks(), DesktopToken(kToken), limits);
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
  auto noToken = startControlServer(updater.hooks(), DesktopToken(""));
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(noToken.message(), "control endpoint: the desktop token is empty");
  ControlHooks hooks = updater.hooks();
  hooks.requestInstall = nullptr;
  auto noHook = startControlServer(hooks, DesktopToken(kToken));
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
  updater_.makeReady(InstallVerdict::mustWait);
  EXPECT_EQ(exchange(withToken("POST", "/install")).reply, kMustWaitReply);
  updater_.makeReady(InstallVerdict::accepted);
  EXPECT_EQ(exchange(withToken("POST", "/install")).reply, jsonReply("202 Accepted", kReadyJson));
  ASSERT_TRUE(updater_.waitForCalls("activate", 1));
  EXPECT_EQ(updater_.calls(), (Calls{"install", "install", "activate"}));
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

// With no head timeout to free room, only dropping the oldest connection that is still reading
// its head lets a new client in once idle connections fill the endpoint.
TEST_F(ControlServerTest, IdleFloodDoesNotKeepAValidRequestOut) {
  start({/*maxHandlers=*/32, /*headTimeout=*/std::chrono::hours(1), 16 * 1024, /*maxOpen=*/100});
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

// Connections that never finish a head, in the shapes open to a local user without the token: a
// standing flood of kFlood connections, the oldest replaced by a new one again and again. A valid
// client that sends its head a moment after connecting, while kLate flood connections arrive, is
// answered all the same, and so is a client that sends its head at once (the probe, which also
// shows that the endpoint has taken in every connection before it).
TEST_F(ControlServerTest, FloodsOfUnfinishedHeadsLeaveValidRequestsAnswered) {
  // No head timeout within the test: the flood stays for the whole of it.
  start({32, /*headTimeout=*/std::chrono::hours(1), 16 * 1024});
  constexpr std::size_t kFlood = 400;
  constexpr int kValid = 30;
  constexpr int kLate = 64;  // twice the requests served at once
  struct Flood {
    const char* name;
    std::string opening;  // sent by each flood connection right after it connects
    bool trickle;         // and then a byte now and then
  };
  const Flood floods[] = {
      {"request lines", "POST /check HTTP/1.1\r\n", false},
      {"silent", "", false},
      {"a byte now and then", "G", true},
      // Complete heads, answered 404, whose announced body never comes.
      {"bodies that never come", request("POST", "/check", {"Content-Length: 100000"}), false},
  };
  for (const Flood& flood : floods) {
    std::deque<std::unique_ptr<platform::TcpStream>> held;
    std::size_t opened = 0;
    const auto renew = [&] {
      auto stream = connect();
      if (!stream) return false;
      if (!flood.opening.empty()) (void)stream->writeAll(flood.opening);
      held.push_back(std::move(stream));
      if (held.size() > kFlood) held.pop_front();
      if (flood.trickle) (void)held[++opened % held.size()]->writeAll("E");
      return true;
    };
    for (std::size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(renew()) << flood.name;
    int answered = 0, probes = 0;
    for (int i = 0; i < kValid; ++i) {
      auto valid = connect();
      ASSERT_TRUE(valid) << flood.name;
      for (int late = 0; late < kLate; ++late) ASSERT_TRUE(renew()) << flood.name;
      if (exchange(withToken("GET", "/status")).reply == jsonReply("200 OK", kIdleJson)) ++probes;
      if (valid->writeAll(withToken("POST", "/check")).ok() &&
          readToEnd(*valid).reply == jsonReply("202 Accepted", kIdleJson)) {
        ++answered;
      }
    }
    EXPECT_EQ(probes, kValid) << flood.name;
    EXPECT_EQ(answered, kValid) << flood.name;
  }
}

// A request inside a hook holds its slot: nothing is dropped to make room for a newcomer, which
// waits for the slot instead.
TEST_F(ControlServerTest, RequestInAHookKeepsItsSlot) {
  start({/*maxHandlers=*/1, std::chrono::hours(1), 16 * 1024});
  updater_.makeReady(InstallVerdict::accepted);
  updater_.holdInstall();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  ASSERT_TRUE(updater_.waitForCalls("install", 1));
  auto status = connect();
  ASSERT_TRUE(status && status->writeAll(withToken("GET", "/status")).ok());
  updater_.releaseInstall();
  EXPECT_EQ(readToEnd(*install).reply, jsonReply("202 Accepted", kReadyJson));
  EXPECT_EQ(readToEnd(*status).reply, jsonReply("200 OK", kReadyJson));
}

// At its limit of open connections the endpoint drops the oldest connection still short of its
// head; a head that has arrived keeps its place, also while it waits for a handler.
TEST_F(ControlServerTest, ACompleteHeadIsNeverDroppedToMakeRoom) {
  start({/*maxHandlers=*/1, std::chrono::hours(1), 16 * 1024, /*maxOpen=*/4});
  updater_.makeReady(InstallVerdict::accepted);
  updater_.holdInstall();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  ASSERT_TRUE(updater_.waitForCalls("install", 1));  // the only handler is taken
  auto queued = connect();
  ASSERT_TRUE(queued && queued->writeAll(withToken("GET", "/status")).ok());
  std::vector<std::unique_ptr<platform::TcpStream>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(connect());
    ASSERT_TRUE(idle.back());
  }
  // Two idle connections fit beside the two heads; the older ones made room for the newer.
  for (int i = 0; i < 6; ++i) {
    const Exchange dropped = readToEnd(*idle[i]);
    EXPECT_TRUE(dropped.ended) << i;
    EXPECT_EQ(dropped.reply, "") << i;
  }
  updater_.releaseInstall();
  EXPECT_EQ(readToEnd(*install).reply, jsonReply("202 Accepted", kReadyJson));
  EXPECT_EQ(readToEnd(*queued).reply, jsonReply("200 OK", kReadyJson));
}

// When only complete heads fill the endpoint, a newcomer is not taken (nor anything dropped for
// it) until one of them is done; then every one is answered.
TEST_F(ControlServerTest, ANewcomerWaitsWhileOnlyCompleteHeadsAreHeld) {
  start({/*maxHandlers=*/1, std::chrono::hours(1), 16 * 1024, /*maxOpen=*/2});
  updater_.makeReady(InstallVerdict::accepted);
  updater_.holdInstall();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  ASSERT_TRUE(updater_.waitForCalls("install", 1));
  std::vector<std::unique_ptr<platform::TcpStream>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(connect());
    ASSERT_TRUE(waiting.back() && waiting.back()->writeAll(withToken("GET", "/status")).ok());
  }
  updater_.releaseInstall();
  EXPECT_EQ(readToEnd(*install).reply, jsonReply("202 Accepted", kReadyJson));
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_EQ(readToEnd(*waiting[i]).reply, jsonReply("200 OK", kReadyJson)) << i;
  }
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
// request that was inside the installation request starts nothing once it returns.
TEST_F(ControlServerTest, CloseWhileARequestIsInAHook) {
  start();
  updater_.makeReady(InstallVerdict::accepted);
  updater_.holdInstall();
  auto install = connect();
  ASSERT_TRUE(install && install->writeAll(withToken("POST", "/install")).ok());
  auto idle = connect();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(updater_.waitForCalls("install", 1));

  auto closed = std::async(std::launch::async, [&] { server_->close(); });
  const bool returned = closed.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "close() waited for the hook";
  const Exchange cut = readToEnd(*install);
  EXPECT_TRUE(cut.ended);
  EXPECT_EQ(cut.reply, "");
  EXPECT_TRUE(readToEnd(*idle).ended);
  EXPECT_FALSE(platform::connectLoopback(port_).ok());
  server_->close();  // again: nothing more to do

  updater_.releaseInstall();
  closed.wait();
  server_.reset();  // joins the thread that was in the hook
  EXPECT_EQ(updater_.calls(), Calls{"install"});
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
