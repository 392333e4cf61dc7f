// Helpers for the tests of platform/tray.h, written against the platform headers only: the
// contract tests and each backend's own tests use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "platform/tray.h"

namespace kb::test {

// The bound of every wait on the tray thread; it only keeps a broken backend from hanging the run.
inline constexpr std::chrono::seconds kTrayWaitLimit{10};

// A 4 x 4 teal RGBA PNG: a real image that every backend can decode.
inline std::vector<std::uint8_t> tinyPng() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
          0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06, 0x00, 0x00, 0x00, 0xa9,
          0xf1, 0x9e, 0x7e, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x10,
          0x69, 0x6b, 0xf8, 0x8f, 0x8c, 0x19, 0x48, 0x17, 0x00, 0x00, 0x5f, 0xc8, 0x21, 0x91, 0x4b,
          0xfb, 0xe8, 0xdc, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

// A tray made, set up and run on a thread of its own, as the program does on its main thread.
// The object ends the tray (destroy()), lets its thread finish and joins it.
class TrayThread {
 public:
  using Factory = Result<std::unique_ptr<platform::Tray>> (*)();

  // Makes the tray with `make` on the new thread and runs `setup` there; then run() follows at
  // once, or, with `holdRun`, once release() was called. Returns when `setup` has finished.
  explicit TrayThread(Factory make = platform::createTray,
                      std::function<void(platform::Tray&)> setup = {}, bool holdRun = false)
      : runResult_(runPromise_.get_future().share()) {
    std::future<void> hold = go_.get_future();
    std::future<void> ready = ready_.get_future();
    thread_ = std::thread(
        [this, make, setup = std::move(setup), holdRun, hold = std::move(hold)]() mutable {
          Result<std::unique_ptr<platform::Tray>> made = make();
          if (!made) {
            createError_ = made.message();
            ready_.set_value();
            return;
          }
          tray_ = std::move(*made);
          if (setup) setup(*tray_);
          ready_.set_value();
          if (holdRun) hold.wait();
          runPromise_.set_value(tray_->run());
          // run() returned. The test reads the tray's state until stop(), which lets the tray go on
          // the thread that made it.
          finish_.get_future().wait();
          tray_.reset();
        });
    ready.wait();
  }
  ~TrayThread() { stop(); }
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  bool made() const { return tray_ != nullptr; }
  const std::string& createError() const { return createError_; }
  platform::Tray& tray() { return *tray_; }

  // Lets a held run() start.
  void release() {
    if (!released_) go_.set_value();
    released_ = true;
  }

  // True when run() has returned success, waiting for it up to the limit.
  bool runReturnedOk() {
    if (runResult_.wait_for(kTrayWaitLimit) != std::future_status::ready) return false;
    return runResult_.get().ok();
  }
  // run()'s error, or a note that it has not returned (yet).
  std::string runError() const {
    if (runResult_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return "run() has not returned";
    }
    return runResult_.get().message();
  }
  bool runStillGoing() const {
    return runResult_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }

  // Ends the tray and joins its thread; idempotent.
  void stop() {
    if (!thread_.joinable()) return;
    if (tray_) tray_->destroy();
    release();
    finish_.set_value();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::promise<void> ready_;
  std::promise<void> go_;
  bool released_ = false;
  std::promise<Status> runPromise_;
  std::shared_future<Status> runResult_;
  std::promise<void> finish_;
  std::unique_ptr<platform::Tray> tray_;  // set on the tray thread before the constructor returns
  std::string createError_;
};

}  // namespace kb::test
