#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

std::unique_ptr<Tray> newTray() {
  Result<std::unique_ptr<Tray>> tray = createTray();
  EXPECT_TRUE(tray.ok()) << tray.message();
  return tray.ok() ? std::move(*tray) : nullptr;
}

TEST(HeadlessTray, DestroyFromAnotherThreadEndsRun) {
  std::unique_ptr<Tray> tray = newTray();
  ASSERT_TRUE(tray);
  auto menu = std::make_shared<Menu>();
  std::shared_ptr<MenuItem> status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
  ASSERT_TRUE(tray->attachMenu(menu).ok());
  ASSERT_TRUE(tray->show().ok());

  std::thread other([&] {
    status->setLabel("Kestrelbay stopping...");  // entries stay usable from any thread
    tray->destroy();
    tray->destroy();  // idempotent
  });
  EXPECT_TRUE(tray->run().ok());
  other.join();
  EXPECT_EQ(status->label(), "Kestrelbay stopping...");
  EXPECT_TRUE(tray->run().ok()) << "a destroyed tray's loop returns at once";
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
      const auto until = std::chrono::steady_clock::now() + test::kPatience;
      while (std::chrono::steady_clock::now() < until) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        if (now.sa_handler != before.sa_handler) {
          sent = ::kill(::getpid(), sig) == 0;
          return;
        }
        std::this_thread::yield();
      }
      tray->destroy();  // never took over: end the loop so that the test can report it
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

TEST(HeadlessTray, IconMustBePng) {
  std::unique_ptr<Tray> tray = newTray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->setIcon({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}).ok());
  EXPECT_FALSE(tray->setIcon({}).ok());
  EXPECT_FALSE(tray->setIcon({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}).ok());
}

}  // namespace
}  // namespace kb::platform
