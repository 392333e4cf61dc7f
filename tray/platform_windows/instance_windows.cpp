// The single-instance guard: the named mutex "Local\KestrelbayTray", one per Windows session.
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

// The open handle is the guard: the mutex is never waited on or owned.
class MutexGuard final : public InstanceGuard {
 public:
  explicit MutexGuard(win::ScopedHandle mutex) : mutex_(std::move(mutex)) {}

 private:
  win::ScopedHandle mutex_;  // closed by the destructor, which lets a new tray start
};

}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquireSingleInstance(
    const std::string& /*fallbackDirectory*/) {
  win::ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, L"Local\\KestrelbayTray"));
  const DWORD error = ::GetLastError();
  if (!mutex) return win::windowsError("cannot create the single-instance mutex", error);
  if (error == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    return instanceRunningError();
  }
  return std::unique_ptr<InstanceGuard>(new MutexGuard(std::move(mutex)));
}

}  // namespace kb::platform
