// The single-instance guard is the session's named mutex "Local\KestrelbayTray", which other
// programs (the installer) may look for. (Its refusals and release: platform/desktop_test.cpp.)
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform_windows/win_util.h"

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

}  // namespace
}  // namespace kb::platform
