// Helpers for the tests of platform/net.h and platform/http.h, written against the platform
// headers only: the contract tests and each backend's own tests use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/net.h"
#include "support/platform/net_testing.h"

namespace kb::test {

// The bound of every wait on another thread; it only keeps a broken backend from hanging the run.
inline constexpr std::chrono::seconds kNetWaitLimit{10};

// A listener and the two ends of one connection made through it.
struct LoopbackPair {
  std::unique_ptr<platform::TcpListener> listener;
  std::unique_ptr<platform::TcpStream> client;
  std::unique_ptr<platform::TcpStream> server;
  explicit operator bool() const { return client && server; }
};

inline LoopbackPair connectLoopbackPair() {
  LoopbackPair pair;
  Result<std::unique_ptr<platform::TcpListener>> listener = platform::listenLoopback(0);
  EXPECT_TRUE(listener.ok()) << listener.message();
  if (!listener.ok()) return pair;
  pair.listener = std::move(*listener);
  Result<std::unique_ptr<platform::TcpStream>> client =
      platform::connectLoopback(pair.listener->port());
  EXPECT_TRUE(client.ok()) << client.message();
  if (!client.ok()) return pair;
  Result<std::unique_ptr<platform::TcpStream>> server = pair.listener->accept();
  EXPECT_TRUE(server.ok()) << server.message();
  if (!server.ok()) return pair;
  pair.client = std::move(*client);
  pair.server = std::move(*server);
  return pair;
}

// Everything the stream yields until its end; a failed read ends the test's reading too.
inline std::string readToEnd(platform::TcpStream& stream) {
  std::string out;
  char buffer[4096];
  for (;;) {
    Result<std::size_t> n = stream.read(buffer, sizeof buffer);
    EXPECT_TRUE(n.ok()) << n.message();
    if (!n.ok() || *n == 0) return out;
    out.append(buffer, *n);
  }
}

// A loopback port where nothing listens: one the system handed out and that was closed again.
inline std::uint16_t closedLoopbackPort() {
  Result<std::unique_ptr<platform::TcpListener>> listener = platform::listenLoopback(0);
  EXPECT_TRUE(listener.ok()) << listener.message();
  if (!listener.ok()) return 0;
  const std::uint16_t port = (*listener)->port();
  (*listener)->close();
  return port;
}

}  // namespace kb::test
