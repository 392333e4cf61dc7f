// The single-instance guard is the session's named mutex "Local\KestrelbayTray", which other
// programs (the installer) may look for. (Its refusals and release: platform/desktop_test.cpp.)
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/desktop.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {
namespace {

bool mutexExists() {
  win::ScopedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KestrelbayTray"));
  return mutex.valid();
}

TEST(InstanceWindowsTest, TheGuardIsTheSessionsNamedMutex) {
  ASSERT_FALSE(mutexExists()) << "another tray runs in this session";
  auto guard = acquireSingleInstance("");
  ASSERT_TRUE(guard.ok()) << guard.message();
  EXPECT_TRUE(mutexExists());
  guard->reset();  // the guard closes its handle, the last one
  EXPECT_FALSE(mutexExists());
}

// A later start's request is a WM_COPYDATA to the tray's message-only window, answered in the
// message's result; one whose sending window is not a window of this user's is ignored.
TEST(InstanceWindowsTest, RequestsAreCopyDataFromAWindowOfThisUser) {
  auto guard = acquireSingleInstance("");
  ASSERT_TRUE(guard.ok()) << guard.message();
  std::atomic<int> taken{0};
  auto listener = listenForInstanceRequests("", [&](const std::string& request) {
    ++taken;
    return request == "open" ? std::string("opened") : std::string();
  });
  ASSERT_TRUE(listener.ok()) << listener.message();
  HWND target = ::FindWindowExW(HWND_MESSAGE, nullptr, L"KestrelbayTrayInstance", nullptr);
  ASSERT_NE(target, nullptr);
  HWND ours = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(ours, nullptr);
  char word[] = "open";
  auto send = [&](HWND from, ULONG_PTR tag) {
    COPYDATASTRUCT data{};
    data.dwData = tag;
    data.cbData = 4;
    data.lpData = word;
    DWORD_PTR result = 0;
    ::SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                          reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result);
    return static_cast<unsigned long long>(result);
  };
  constexpr ULONG_PTR kTag = 0x4B425452;
  const unsigned long long opened = 'o' | 'p' << 8 | 'e' << 16 | 'n' << 24 |
                                    static_cast<unsigned long long>('e') << 32 |
                                    static_cast<unsigned long long>('d') << 40;
  EXPECT_EQ(send(ours, kTag), opened);
  EXPECT_EQ(send(nullptr, kTag), 0u) << "no window says who sends";
  EXPECT_EQ(send(reinterpret_cast<HWND>(static_cast<INT_PTR>(0x7fff0)), kTag), 0u)
      << "not a window";
  EXPECT_EQ(send(ours, kTag + 1), 0u) << "not this program's request";
  EXPECT_EQ(taken.load(), 1);
  ::DestroyWindow(ours);
  listener->reset();
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, L"KestrelbayTrayInstance", nullptr), nullptr);
}

}  // namespace
}  // namespace kb::platform
