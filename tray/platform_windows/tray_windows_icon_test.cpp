// The Win32 tray in a program that has the application icon as a resource, as Kestrelbay.exe
// has: the icon and the balloon show it at their own sizes. (platform_windows_test has no icon
// resource: there the tray shows the PNG image, tray_windows_test.cpp.)
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "platform/tray.h"
#include "support/platform/tray_contract_support.h"
#include "support/platform_windows/tray_windows_testing.h"

namespace kb::platform {
namespace {

using test::tinyPng;
using test::TrayThread;
using test::waitFor;

TEST(TrayWindowsIconTest, BalloonCarriesTheApplicationIconAtTheLargeSize) {
  ASSERT_NE(::FindResourceW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), RT_GROUP_ICON),
            nullptr)
      << "this test program lacks its icon resource";
  TrayThread t(win::createRecordingTray, [](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());  // 4 x 4: the application icon is shown instead
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  std::atomic<int> shown{0};
  TrayNotification n;
  n.title = "Kestrelbay 1.0.3 is ready to install";
  n.onShown = [&] { ++shown; };
  t.tray().notify(std::move(n));
  ASSERT_TRUE(waitFor([&] { return shown.load() == 1; })) << "onShown was not called";
  std::optional<NOTIFYICONDATAW> data = win::lastBalloon(t.tray());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->dwInfoFlags, DWORD(NIIF_USER | NIIF_LARGE_ICON));
  EXPECT_EQ(win::iconWidth(data->hBalloonIcon), ::GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(win::iconWidth(data->hIcon), ::GetSystemMetrics(SM_CXSMICON));
  t.stop();
  EXPECT_TRUE(t.runReturnedOk());
}

}  // namespace
}  // namespace kb::platform
