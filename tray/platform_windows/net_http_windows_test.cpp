// What the Winsock listener promises beyond the contract of platform/net.h (platform/net_test.cpp).
// The WinHTTP client keeps no promise beyond the contract of platform/http.h
// (platform/http_test.cpp), which runs here as on every backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/net.h"
#include "support/platform/net_contract_support.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;

TEST(NetWindows, AReadEndedByCloseFails) {
  // The contract lets a read that close() ended report the end of the stream; here the
  // cancelled read is an error, never taken for the peer's orderly end.
  test::LoopbackPair p = test::connectLoopbackPair();
  ASSERT_TRUE(p);
  auto read = std::async(std::launch::async, [&] {
    char buffer[8];
    return p.server->read(buffer, sizeof buffer);
  });
  ASSERT_EQ(read.wait_for(100ms), std::future_status::timeout);
  p.server->close();
  ASSERT_EQ(read.wait_for(test::kNetWaitLimit), std::future_status::ready);
  EXPECT_FALSE(read.get().ok());
}

}  // namespace
}  // namespace kb::platform
