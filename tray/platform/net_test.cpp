// The contract of platform/net.h that every backend passes: written against the headers only and
// compiled into each backend's test program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/net.h"
#include "support/platform/net_contract_support.h"
#include "support/platform/net_testing.h"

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

// ---- Waiting for many connections at once, and reading and accepting without waiting ----

// Waits (bounded) until the waiter reports the listener ready, then takes the connection.
std::unique_ptr<TcpStream> acceptWhenReady(TcpWaiter& waiter, TcpListener& listener) {
  std::vector<bool> readable;
  for (int round = 0; round < 100; ++round) {
    Result<bool> ready = waiter.wait(&listener, {}, kNetWaitLimit, readable);
    EXPECT_TRUE(ready.ok()) << ready.message();
    if (!ready.ok()) return nullptr;
    EXPECT_TRUE(*ready) << "the waiter gave up before the connection was there";
    if (!*ready) return nullptr;
    Result<std::unique_ptr<TcpStream>> accepted = listener.acceptAvailable();
    EXPECT_TRUE(accepted.ok()) << accepted.message();
    if (!accepted.ok() || *accepted) return accepted.ok() ? std::move(*accepted) : nullptr;
  }
  ADD_FAILURE() << "the listener stayed ready without a connection to take";
  return nullptr;
}

// Everything `stream` yields without waiting until `size` bytes or its end have come, waiting
// between pieces with the waiter.
std::string readAvailableUntil(TcpWaiter& waiter, TcpStream& stream, std::size_t size,
                               bool& ended) {
  std::string out;
  ended = false;
  TcpStream* const streams[] = {&stream};
  std::vector<bool> readable;
  while (out.size() < size) {
    char buffer[64];
    Result<std::optional<std::size_t>> n = stream.readAvailable(buffer, sizeof buffer);
    EXPECT_TRUE(n.ok()) << n.message();
    if (!n.ok()) return out;
    if (*n && **n == 0) {
      ended = true;
      return out;
    }
    if (*n) {
      out.append(buffer, **n);
      continue;
    }
    Result<bool> waited = waiter.wait(nullptr, streams, kNetWaitLimit, readable);
    EXPECT_TRUE(waited.ok() && readable[0]) << "nothing to read within the wait limit";
    if (!waited.ok() || !readable[0]) return out;
  }
  return out;
}

TEST(Net, AcceptAndReadWithoutWaiting) {
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  Result<std::unique_ptr<TcpWaiter>> waiter = newTcpWaiter();
  ASSERT_TRUE(waiter.ok()) << waiter.message();
  Result<std::unique_ptr<TcpStream>> none = (*listener)->acceptAvailable();
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(*none, nullptr) << "no connection has arrived";

  Result<std::unique_ptr<TcpStream>> client = connectLoopback((*listener)->port());
  ASSERT_TRUE(client.ok()) << client.message();
  std::unique_ptr<TcpStream> server = acceptWhenReady(**waiter, **listener);
  ASSERT_TRUE(server);
  char buffer[16];
  Result<std::optional<std::size_t>> nothing = server->readAvailable(buffer, sizeof buffer);
  ASSERT_TRUE(nothing.ok()) << nothing.message();
  EXPECT_FALSE(*nothing) << "nothing has been sent";

  ASSERT_TRUE((*client)->writeAll("partial head").ok());
  (*client)->shutdownWrite();
  bool ended = false;
  EXPECT_EQ(readAvailableUntil(**waiter, *server, 1000, ended), "partial head");
  EXPECT_TRUE(ended) << "the end of the stream reads as 0";
  server->close();
  EXPECT_FALSE(server->readAvailable(buffer, sizeof buffer).ok()) << "a closed stream refuses";
  (*listener)->close();
  EXPECT_FALSE((*listener)->acceptAvailable().ok()) << "a closed listener refuses";
}

// More streams than a select() set of some systems holds (64 on Windows): the waiter names
// exactly the ones with something to read, and a wait with nothing to report ends at its
// timeout with nothing ready.
TEST(Net, WaiterNamesTheReadyStreamsAmongMany) {
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  Result<std::unique_ptr<TcpWaiter>> waiter = newTcpWaiter();
  ASSERT_TRUE(waiter.ok()) << waiter.message();
  constexpr std::size_t kStreams = 300;
  std::vector<std::unique_ptr<TcpStream>> clients, servers;
  for (std::size_t i = 0; i < kStreams; ++i) {
    Result<std::unique_ptr<TcpStream>> client = connectLoopback((*listener)->port());
    ASSERT_TRUE(client.ok()) << client.message();
    clients.push_back(std::move(*client));
    servers.push_back(acceptWhenReady(**waiter, **listener));
    ASSERT_TRUE(servers.back()) << i;
  }
  std::vector<TcpStream*> streams;
  for (const auto& s : servers) streams.push_back(s.get());
  std::vector<bool> readable;
  Result<bool> quiet = (*waiter)->wait(listener->get(), streams, 50ms, readable);
  ASSERT_TRUE(quiet.ok()) << quiet.message();
  EXPECT_FALSE(*quiet) << "no connection waits to be taken";
  EXPECT_EQ(std::count(readable.begin(), readable.end(), true), 0);

  const std::size_t chosen[] = {0, 150, kStreams - 1};
  for (const std::size_t i : chosen) ASSERT_TRUE(clients[i]->writeAll("x").ok());
  clients[77]->close();  // its end counts as something to read
  std::vector<std::size_t> expected = {0, 77, 150, kStreams - 1};
  std::vector<std::size_t> seen;
  // The bytes may reach the streams one after another: wait until all have come.
  for (int round = 0; round < 100 && seen != expected; ++round) {
    Result<bool> ready = (*waiter)->wait(nullptr, streams, kNetWaitLimit, readable);
    ASSERT_TRUE(ready.ok()) << ready.message();
    ASSERT_EQ(readable.size(), kStreams);
    seen.clear();
    for (std::size_t i = 0; i < kStreams; ++i) {
      if (readable[i]) seen.push_back(i);
    }
  }
  EXPECT_EQ(seen, expected);
}

TEST(Net, WakeEndsAWaitFromAnotherThread) {
  LoopbackPair p = connectLoopbackPair();
  ASSERT_TRUE(p);
  Result<std::unique_ptr<TcpWaiter>> waiter = newTcpWaiter();
  ASSERT_TRUE(waiter.ok()) << waiter.message();
  TcpStream* const streams[] = {p.server.get()};
  std::vector<bool> readable;
  const auto waitWithoutLimit = [&] {
    return std::async(std::launch::async, [&] {
      return (*waiter)->wait(p.listener.get(), streams, std::nullopt, readable);
    });
  };

  auto woken = waitWithoutLimit();
  ASSERT_EQ(woken.wait_for(kSeenBlocked), std::future_status::timeout)
      << "wait() returned with nothing to report";
  (*waiter)->wake();
  ASSERT_EQ(woken.wait_for(kNetWaitLimit), std::future_status::ready);
  Result<bool> afterWake = woken.get();
  ASSERT_TRUE(afterWake.ok()) << afterWake.message();
  EXPECT_FALSE(*afterWake);
  EXPECT_FALSE(readable[0]);

  // A wake with no wait under way ends the next wait at once, and only that one.
  (*waiter)->wake();
  Result<bool> early = (*waiter)->wait(p.listener.get(), streams, kNetWaitLimit, readable);
  ASSERT_TRUE(early.ok()) << early.message();
  auto closedDuring = waitWithoutLimit();
  ASSERT_EQ(closedDuring.wait_for(kSeenBlocked), std::future_status::timeout)
      << "one wake ended two waits";
  p.server->close();
  (*waiter)->wake();
  ASSERT_EQ(closedDuring.wait_for(kNetWaitLimit), std::future_status::ready);
  ASSERT_TRUE(closedDuring.get().ok());
  EXPECT_TRUE(readable[0]) << "a stream closed during the wait counts as ready";
  // And so does one closed before.
  Result<bool> closedBefore = (*waiter)->wait(nullptr, streams, kNetWaitLimit, readable);
  ASSERT_TRUE(closedBefore.ok()) << closedBefore.message();
  EXPECT_TRUE(readable[0]);
}

TEST(Net, EveryConnectionOfAQuickSeriesIsSeenByTheWaiter) {
  // Each connection arrives just after the waiter has taken the one before: the moment where a
  // readiness report for a new connection can be lost.
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok()) << listener.message();
  Result<std::unique_ptr<TcpWaiter>> waiter = newTcpWaiter();
  ASSERT_TRUE(waiter.ok()) << waiter.message();
  for (int round = 0; round < 500 && !HasFailure(); ++round) {
    Result<std::unique_ptr<TcpStream>> client = connectLoopback((*listener)->port());
    ASSERT_TRUE(client.ok()) << client.message();
    EXPECT_TRUE(acceptWhenReady(**waiter, **listener)) << "round " << round;
  }
}

}  // namespace
}  // namespace kb::platform
