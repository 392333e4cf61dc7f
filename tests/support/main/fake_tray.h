// A tray for the tests of the program's core: it shows nothing, records what it was told, and
// runs until destroyed. Test programs only.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"

namespace kb::test {

// What a FakeTray was told; outlives the tray, which the program destroys at its end.
struct TrayRecord {
  std::mutex mu;
  std::vector<std::string> tooltips;
  std::shared_ptr<platform::Menu> menu;
  std::function<void()> activate;
  std::vector<platform::TrayNotification> notifications;
  platform::Tray* runningTray = nullptr;  // set while run() blocks
  std::string lastTooltip() {
    std::lock_guard lock(mu);
    return tooltips.empty() ? "" : tooltips.back();
  }
  std::vector<platform::TrayNotification> notified() {
    std::lock_guard lock(mu);
    return notifications;
  }
  // Opens the icon as a double-click would.
  void openIcon() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      handler = activate;
    }
    if (handler) handler();
  }
};

class FakeTray final : public platform::Tray {
 public:
  explicit FakeTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
  Status setIcon(const std::vector<std::uint8_t>&) override { return Status::Ok(); }
  Status setTooltip(const std::string& text) override {
    std::lock_guard lock(record_->mu);
    record_->tooltips.push_back(text);
    return Status::Ok();
  }
  Status attachMenu(std::shared_ptr<platform::Menu> menu) override {
    std::lock_guard lock(record_->mu);
    record_->menu = std::move(menu);
    return Status::Ok();
  }
  Status show() override { return Status::Ok(); }
  Status run() override {
    {
      std::lock_guard lock(record_->mu);
      record_->runningTray = this;
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return destroyed_; });
    }
    std::lock_guard recordLock(record_->mu);
    record_->runningTray = nullptr;
    return Status::Ok();
  }
  void destroy() override {
    std::lock_guard lock(mu_);
    destroyed_ = true;
    cv_.notify_all();
  }
  void setSessionEndHandler(std::function<void()>) override {}
  void setActivateHandler(std::function<void()> handler) override {
    std::lock_guard lock(record_->mu);
    record_->activate = std::move(handler);
  }
  // Recorded only; the test plays the system's part (onShown, onClicked).
  void notify(platform::TrayNotification notification) override {
    std::lock_guard lock(record_->mu);
    record_->notifications.push_back(std::move(notification));
  }

 private:
  const std::shared_ptr<TrayRecord> record_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool destroyed_ = false;
};

}  // namespace kb::test
