// What the BSD-socket listener does beyond the contract of platform/net.h (platform/net_test.cpp):
// the system's own error texts and writes that raise no SIGPIPE.
#include <signal.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/net.h"
#include "support/platform/net_contract_support.h"
#include "support/platform/net_testing.h"

namespace kb::platform {
namespace {

using ::testing::HasSubstr;

// Gives SIGPIPE its default action (ending the process) for the scope, and puts the earlier one
// back afterwards.
class ScopedDefaultSigpipe {
 public:
  ScopedDefaultSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, &previous_);
  }
  ~ScopedDefaultSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  ScopedDefaultSigpipe(const ScopedDefaultSigpipe&) = delete;
  ScopedDefaultSigpipe& operator=(const ScopedDefaultSigpipe&) = delete;

 private:
  struct sigaction previous_ {};
};

TEST(NetPosix, WritingToAPeerThatClosedFailsWithoutSigpipe) {
  // Whatever the program set up, a write must not rely on SIGPIPE being ignored: with its
  // default action, a write that raised it would end this test program.
  ScopedDefaultSigpipe defaultAction;
  test::LoopbackPair p = test::connectLoopbackPair();
  ASSERT_TRUE(p);
  p.client->close();
  // The first write may still be taken by the system; later ones see the reset (EPIPE).
  const std::string chunk(64 * 1024, 'y');
  Status s;
  for (int i = 0; i < 100 && s.ok(); ++i) s = p.server->writeAll(chunk);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("write to connection"));
}

TEST(NetPosix, AConnectionToAClosedPortIsRefusedInTheSystemsWords) {
  const std::uint16_t port = test::closedLoopbackPort();
  Result<std::unique_ptr<TcpStream>> refused = connectLoopback(port);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(refused.message(), HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace kb::platform
