// The contract of platform/net.h that every backend passes: written against the headers only and
// compiled into each backend's test program.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/net.h"
#include "platform/net_contract_support.h"
#include "platform/net_testing.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using test::connectLoopbackPair;
using test::kNetWaitLimit;
using test::LoopbackPair;
using test::readToEnd;

// How long a call must stay blocked before the test takes it for waiting (it has nothing to
// return), so that close() is seen to end a call that was really waiting.
constexpr auto kSeenBlocked = 100ms;

TEST(Net, DataFlowsBothWaysAndShutdownWriteEndsOneDirection) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  const std::string big(1 << 20, 'x');  // more than the socket buffers hold
  std::thread writer([&] {
    EXPECT_TRUE(p.client->writeAll(big).ok());
    p.client->shutdownWrite();
  });
  EXPECT_EQ(readToEnd(*p.server), big);
  writer.join();
  // The other direction still works after the client's shutdownWrite.
  ASSERT_TRUE(p.server->writeAll("reply").ok());
  p.server->close();
  EXPECT_EQ(readToEnd(*p.client), "reply");
  char c;
  EXPECT_FALSE(p.server->read(&c, 1).ok()) << "a closed stream refuses reads";
  EXPECT_FALSE(p.server->writeAll("x").ok()) << "and writes";
  p.server->close();  // idempotent
}

TEST(Net, ListenerReportsItsPortRefusesATakenOneAndFreesItOnClose) {
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  const std::uint16_t port = (*listener)->port();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(listenLoopback(port).ok()) << "port " << port << " is taken";
  (*listener)->close();

  Result<std::unique_ptr<TcpStream>> refused = connectLoopback(port);
  ASSERT_FALSE(refused.ok()) << "nothing listens after close";
  EXPECT_THAT(refused.message(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(refused.code(), StatusCode::unavailable);

  // The port asked for is the one taken.
  Result<std::unique_ptr<TcpListener>> again = listenLoopback(port);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ((*again)->port(), port);
  Result<std::unique_ptr<TcpStream>> client = connectLoopback(port);
  EXPECT_TRUE(client.ok()) << client.message();
}

TEST(Net, CloseFromAnotherThreadEndsABlockedAccept) {
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept().status(); });
  ASSERT_EQ(accepted.wait_for(kSeenBlocked), std::future_status::timeout)
      << "accept() returned without a connection: " << accepted.get().message();
  (*listener)->close();
  ASSERT_EQ(accepted.wait_for(kNetWaitLimit), std::future_status::ready);
  EXPECT_FALSE(accepted.get().ok());
  EXPECT_FALSE((*listener)->accept().ok()) << "later accepts fail at once";
  (*listener)->close();  // idempotent
}

TEST(Net, CloseFromAnotherThreadEndsABlockedRead) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  auto read = std::async(std::launch::async, [&] {
    char buffer[16];
    return p.server->read(buffer, sizeof buffer);
  });
  ASSERT_EQ(read.wait_for(kSeenBlocked), std::future_status::timeout)
      << "read() returned without the peer writing";
  p.server->close();
  ASSERT_EQ(read.wait_for(kNetWaitLimit), std::future_status::ready);
  const Result<std::size_t> n = read.get();
  EXPECT_TRUE(!n.ok() || *n == 0) << "a read ended by close() reads nothing";
  char buffer[4];
  EXPECT_FALSE(p.server->read(buffer, sizeof buffer).ok()) << "a closed stream refuses reads";
  EXPECT_FALSE(p.server->writeAll("x").ok()) << "and writes";
}

TEST(Net, CloseFromAnotherThreadEndsABlockedWrite) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  // Far more than the socket buffers hold: the write waits for a reader that never reads.
  const std::string big(64 << 20, 'w');
  auto written = std::async(std::launch::async, [&] { return p.server->writeAll(big); });
  ASSERT_EQ(written.wait_for(kSeenBlocked), std::future_status::timeout)
      << "writeAll() of 64 MiB returned without the peer reading";
  p.server->close();
  ASSERT_EQ(written.wait_for(kNetWaitLimit), std::future_status::ready);
  EXPECT_FALSE(written.get().ok());
}

TEST(Net, ReadTimeoutFailsAndLosesNothing) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  p.server->setReadTimeout(100ms);
  char buffer[16];
  const auto start = std::chrono::steady_clock::now();
  Result<std::size_t> timedOut = p.server->read(buffer, sizeof buffer);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.code(), StatusCode::deadline_exceeded) << timedOut.message();
  EXPECT_GE(std::chrono::steady_clock::now(), start + 80ms) << "not given up early";

  // The stream still works: data that is there is read at once, and what is sent after the
  // timeout arrives whole, also with the limit taken away again.
  ASSERT_TRUE(p.client->writeAll("abc").ok());
  std::string got;
  while (got.size() < 3) {
    Result<std::size_t> n = p.server->read(buffer, sizeof buffer);
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_GT(*n, 0u);
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "abc");
  p.server->setReadTimeout(0ms);
  ASSERT_TRUE(p.client->writeAll("after").ok());
  p.client->shutdownWrite();
  EXPECT_EQ(readToEnd(*p.server), "after");
}

TEST(Net, WritingToAPeerThatClosedFails) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  p.client->close();
  // The first writes may still be taken by the system; later ones see the reset. On POSIX a
  // write that raised SIGPIPE would end this test program here.
  const std::string chunk(64 * 1024, 'y');
  Status s;
  for (int i = 0; i < 100 && s.ok(); ++i) s = p.server->writeAll(chunk);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("write"));
}

TEST(Net, EveryConnectionOfAQuickSeriesIsAccepted) {
  // Connections arrive while the server is still busy with the one before, or just as it goes
  // back to accept(): the moments where a wake-up for a new connection can be lost.
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  constexpr int kRounds = 1000;
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (;;) {
      Result<std::unique_ptr<TcpStream>> stream = (*listener)->accept();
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
    Result<std::unique_ptr<TcpStream>> first = connectLoopback((*listener)->port());
    Result<std::unique_ptr<TcpStream>> second = connectLoopback((*listener)->port());
    EXPECT_TRUE(first && second) << first.message() << second.message();
    if (!first || !second) break;
    connections += 2;
    for (TcpStream* client : {first->get(), second->get()}) {
      const Status s = taken(*client);
      EXPECT_TRUE(s.ok()) << "round " << round
                          << ": a connection was not accepted: " << s.message();
    }
  }
  (*listener)->close();
  server.join();
  EXPECT_EQ(accepted.load(), connections);
}

}  // namespace
}  // namespace kb::platform
