// The tray without an icon (createHeadlessTray), for when the notification-area icon can't be
// made: run() waits on an event that destroy() sets, and so does a console's close, sign-out or
// shutdown event (the only close requests a program without a window can receive).
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {
namespace {

class HeadlessTray;
std::atomic<HeadlessTray*> gHeadless{nullptr};

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(win::ScopedHandle done) : done_(std::move(done)) {}
  ~HeadlessTray() override {
    HeadlessTray* self = this;
    if (gHeadless.compare_exchange_strong(self, nullptr)) {
      ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
    }
  }
  // Nothing to show, but the bytes are checked as every tray checks them.
  Status setIcon(const std::vector<std::uint8_t>& png) override { return checkPngImage(png); }
  Status setTooltip(const std::string&) override { return Status::Ok(); }
  Status attachMenu(std::shared_ptr<Menu> menu) override {
    std::lock_guard lock(mu_);
    menu_ = std::move(menu);  // kept so that its entries live as long as the tray
    return Status::Ok();
  }
  Status show() override { return Status::Ok(); }
  Status run() override {
    HeadlessTray* none = nullptr;
    if (gHeadless.compare_exchange_strong(none, this)) {
      ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
    }
    if (::WaitForSingleObject(done_.get(), INFINITE) != WAIT_OBJECT_0) {
      return win::windowsError("tray: wait");
    }
    std::function<void()> sessionEnd;
    {
      std::lock_guard lock(mu_);
      if (sessionEnded_) sessionEnd = sessionEnd_;
    }
    if (sessionEnd) sessionEnd();
    return Status::Ok();
  }
  void destroy() override { ::SetEvent(done_.get()); }
  void setSessionEndHandler(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    sessionEnd_ = std::move(handler);
  }
  // No icon to open and no place for notifications.
  void setActivateHandler(std::function<void()> /*handler*/) override {}
  void notify(TrayNotification /*notification*/) override {}

 private:
  static BOOL WINAPI onConsoleEvent(DWORD event) {
    HeadlessTray* tray = gHeadless.load();
    if (tray == nullptr) return FALSE;
    if (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      std::lock_guard lock(tray->mu_);
      tray->sessionEnded_ = true;
    }
    tray->destroy();
    // The system ends the process when this returns for these events: give the tray's thread
    // time to run the exit sequence first.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(5000);
    return TRUE;
  }

  win::ScopedHandle done_;  // manual reset: stays set once destroyed
  std::mutex mu_;           // guards the fields below
  std::shared_ptr<Menu> menu_;
  std::function<void()> sessionEnd_;
  bool sessionEnded_ = false;
};

}  // namespace

Result<std::unique_ptr<Tray>> createHeadlessTray() {
  win::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return win::windowsError("tray: cannot create an event");
  return std::unique_ptr<Tray>(new HeadlessTray(std::move(done)));
}

}  // namespace kb::platform
