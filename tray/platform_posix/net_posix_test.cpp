#include <future>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/net.h"
#include "platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

using ::testing::HasSubstr;

struct Connection {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
};

Connection connectPair() {
  Connection c;
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  EXPECT_TRUE(listener.ok()) << listener.message();
  if (!listener.ok()) return c;
  c.listener = std::move(*listener);
  EXPECT_NE(c.listener->port(), 0);
  Result<std::unique_ptr<TcpStream>> client = connectLoopback(c.listener->port());
  EXPECT_TRUE(client.ok()) << client.message();
  Result<std::unique_ptr<TcpStream>> server = c.listener->accept();
  EXPECT_TRUE(server.ok()) << server.message();
  if (client.ok()) c.client = std::move(*client);
  if (server.ok()) c.server = std::move(*server);
  return c;
}

std::string readToEnd(TcpStream& stream) {
  std::string out;
  char buffer[1024];
  for (;;) {
    Result<std::size_t> n = stream.read(buffer, sizeof buffer);
    EXPECT_TRUE(n.ok()) << n.message();
    if (!n.ok() || *n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(Net, DataFlowsBothWaysAndShutdownWriteEndsTheStream) {
  Connection c = connectPair();
  ASSERT_TRUE(c.client && c.server);
  const std::string big(1 << 20, 'x');  // more than the socket buffers hold
  std::thread writer([&] {
    EXPECT_TRUE(c.client->writeAll(big).ok());
    c.client->shutdownWrite();
  });
  EXPECT_EQ(readToEnd(*c.server), big);
  writer.join();
  // Reading goes on after the own side's shutdownWrite.
  ASSERT_TRUE(c.server->writeAll("reply").ok());
  c.server->close();
  EXPECT_EQ(readToEnd(*c.client), "reply");
}

TEST(Net, CloseFromAnotherThreadEndsABlockedAccept) {
  Result<std::unique_ptr<TcpListener>> listener = listenLoopback(0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = (*listener)->port();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  (*listener)->close();
  ASSERT_EQ(accepted.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_FALSE(accepted.get().ok());
  EXPECT_FALSE((*listener)->accept().ok()) << "later accepts fail at once";
  (*listener)->close();  // idempotent

  Result<std::unique_ptr<TcpStream>> refused = connectLoopback(port);
  ASSERT_FALSE(refused.ok()) << "nothing listens after close";
  EXPECT_THAT(refused.message(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(refused.message(), HasSubstr("Connection refused"));
}

TEST(Net, CloseFromAnotherThreadEndsABlockedRead) {
  Connection c = connectPair();
  ASSERT_TRUE(c.client && c.server);
  auto read = std::async(std::launch::async, [&] {
    char buffer[16];
    return c.server->read(buffer, sizeof buffer);
  });
  c.server->close();
  ASSERT_EQ(read.wait_for(test::kPatience), std::future_status::ready);
  Result<std::size_t> result = read.get();
  EXPECT_TRUE(!result.ok() || *result == 0);
  char buffer[4];
  EXPECT_FALSE(c.server->read(buffer, sizeof buffer).ok()) << "a closed stream refuses reads";
  EXPECT_FALSE(c.server->writeAll("x").ok()) << "and writes";
}

TEST(Net, ReadTimeoutGivesAnError) {
  Connection c = connectPair();
  ASSERT_TRUE(c.client && c.server);
  c.server->setReadTimeout(std::chrono::milliseconds(50));
  char buffer[16];
  Result<std::size_t> n = c.server->read(buffer, sizeof buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_THAT(n.message(), HasSubstr("timed out"));

  // Data that is already there is read at once, and a timeout of 0 waits without limit again.
  ASSERT_TRUE(c.client->writeAll("abc").ok());
  n = c.server->read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(std::string(buffer, *n), "abc");
}

TEST(Net, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
  Connection c = connectPair();
  ASSERT_TRUE(c.client && c.server);
  c.client->close();
  // The first write may still be taken by the system; later ones see the reset (EPIPE),
  // which would raise SIGPIPE without MSG_NOSIGNAL.
  const std::string chunk(64 * 1024, 'y');
  Status s;
  for (int i = 0; i < 100 && s.ok(); ++i) s = c.server->writeAll(chunk);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("write to connection"));
}

}  // namespace
}  // namespace kb::platform
