// The single-instance guard on the session's named mutex.
#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace kb::platform {
namespace {

TEST(InstanceWindowsTest, SecondAcquireFailsUntilTheFirstIsReleased) {
  auto first = acquireSingleInstance("");
  ASSERT_TRUE(first.ok()) << first.message();

  for (int attempt = 0; attempt < 2; ++attempt) {  // a refusal must not release the guard
    auto second = acquireSingleInstance("");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "Kestrelbay tray is already running");
  }

  first->reset();  // the guard closes its handle
  auto third = acquireSingleInstance("");
  ASSERT_TRUE(third.ok()) << third.message();
  EXPECT_FALSE(acquireSingleInstance("").ok());
}

}  // namespace
}  // namespace kb::platform
