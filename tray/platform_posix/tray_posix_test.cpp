// What the headless tray of POSIX does beyond the contract of platform/tray.h
// (platform/tray_test.cpp): close signals end its loop, tooltip changes are lines on standard
// error, and the icon is only checked, never decoded.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/tray.h"
#include "platform_posix/tray_posix_internal.h"
#include "support/platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

std::unique_ptr<Tray> newTray() {
  Result<std::unique_ptr<Tray>> tray = createHeadlessTray();
  EXPECT_TRUE(tray.ok()) << tray.message();
  return tray.ok() ? std::move(*tray) : nullptr;
}

TEST(HeadlessTray, CloseSignalsEndRunAndTheEarlierHandlingComesBack) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(sig, nullptr, &before), 0);
    std::unique_ptr<Tray> tray = newTray();
    ASSERT_TRUE(tray);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      // Waits until run() has taken over the signal, then sends it to the whole process.
      const bool takenOver = test::waitFor(
          [&] {
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            return now.sa_handler != before.sa_handler;
          },
          test::kPatience);
      if (takenOver) {
        sent = ::kill(::getpid(), sig) == 0;
      } else {
        tray->destroy();  // never took over: end the loop so that the test can report it
      }
    });
    EXPECT_TRUE(tray->run().ok());
    sender.join();
    EXPECT_TRUE(sent) << "signal " << sig;
    struct sigaction after {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "signal " << sig;
  }
}

TEST(HeadlessTray, TooltipChangesAreLinesOnStandardError) {
  std::unique_ptr<Tray> tray = newTray();
  ASSERT_TRUE(tray);
  ::testing::internal::CaptureStderr();
  for (const char* text : {"Kestrelbay", "Kestrelbay", "Kestrelbay starting...",
                           "Kestrelbay running on port 4280", "two\nlines", ""}) {
    EXPECT_TRUE(tray->setTooltip(text).ok());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kestrelbay\nKestrelbay starting...\nKestrelbay running on port 4280\ntwo lines\n\n");
}

TEST(HeadlessTray, IconIsOnlyCheckedForItsSignature) {
  // Nothing shows the icon, so nothing decodes it: bytes after the signature are not looked at.
  std::unique_ptr<Tray> tray = newTray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->setIcon({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}).ok());
}

// sd-bus and libpng are loaded only for the status-notifier tray: without a session bus,
// createTray() gives the headless tray and the process maps neither library (this program
// doesn't link them, and a status-notifier tray can't exist without them).
TEST(HeadlessTray, CreateTrayWithoutASessionBusMapsNeitherDesktopLibrary) {
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrelbay-no-bus");
  test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", std::nullopt);
  Result<std::unique_ptr<Tray>> tray = createTray();
  ASSERT_TRUE(tray.ok()) << tray.message();
  const std::string maps = test::readAll("/proc/self/maps");
  ASSERT_THAT(maps, ::testing::HasSubstr("libc.so"));  // the mappings were read
  EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("libsystemd")));
  EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr("libpng")));
}

}  // namespace
}  // namespace kb::platform
