/*
 * Runs update checks and installations one after another on a single thread. Requests set flags
 * under mu_ and wake that thread; serve() takes an activation before a queued check and a queued
 * check before a due tick, and releases the lock while the work runs. A click is decided on the
 * worker's thread, a server's request on the caller's thread and then queued with consent.
 */
#include "updater/update_worker.h"

#include <optional>
#include <string>
#include <utility>

namespace kb::updater {
namespace {

class SteadyScheduleClock final : public ScheduleClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point when) override {
    // An early or spurious wake does no harm, since serve() looks at its flags and the time again
    // after each wait.
    cv.wait_until(lock, when);
    return true;
  }
};

}  // namespace

std::shared_ptr<ScheduleClock> steadyScheduleClock() {
  return std::make_shared<SteadyScheduleClock>();
}

UpdateWorker::UpdateWorker(std::shared_ptr<CoreUpdater> updater, ActivationHost& host,
                           std::chrono::milliseconds period, std::shared_ptr<ScheduleClock> clock)
    : updater_(std::move(updater)),
      host_(host),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period)),
      clock_(clock ? std::move(clock) : steadyScheduleClock()) {}

UpdateWorker::~UpdateWorker() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join below has no limit, unlike the one in stop(), so a running check is cancelled first.
  updater_->cancel();
  thread_.join();
}

void UpdateWorker::start() {
  thread_.start([this] { run(); });
}

void UpdateWorker::holdFirstCheck(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  firstCheckHeld_ = true;
  firstCheckHold_ = limit;
}

void UpdateWorker::releaseFirstCheck() {
  {
    std::lock_guard lock(mu_);
    if (!firstCheckHeld_) return;
    firstCheckHeld_ = false;
  }
  wake_.notify_all();
}

void UpdateWorker::requestCheck() {
  {
    std::lock_guard lock(mu_);
    if (checkRunning_ || checkQueued_ || stopping_) return;
    checkQueued_ = true;
  }
  wake_.notify_all();
}

void UpdateWorker::requestActivation() { queueActivation(false); }

void UpdateWorker::queueActivation(bool serverAgreed) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    activationQueued_ = true;
    // Consent sticks when two requests merge: a click that joins an agreed request does not make
    // the server be asked again.
    serverAgreed_ = serverAgreed_ || serverAgreed;
  }
  wake_.notify_all();
}

InstallVerdict UpdateWorker::decideInstall(const std::string& version, bool onEntry) {
  // Once an installer runs nothing is asked any more; the installation then does nothing either.
  if (updater_->handedOver()) return InstallVerdict::accepted;
  const Readiness readiness = host_.readiness();
  if (readiness.ready) return InstallVerdict::accepted;
  // The message is kept only if the update asked for is still the one ready.
  const std::string message = waitingMessage(readiness.reasons);
  // markWaiting() comes first so that the message is also stored for a server's request, where
  // onEntry is false and the menu stays.
  if (updater_->markWaiting(version, message) && onEntry) updater_->setMenu(message, true);
  return InstallVerdict::mustWait;
}

InstallAnswer UpdateWorker::requestInstall() {
  // The answer is about the update ready now.
  const std::optional<std::string> ready = updater_->readyVersion();
  if (!ready) return {};
  if (decideInstall(*ready, /*onEntry=*/false) == InstallVerdict::mustWait) {
    return {InstallVerdict::mustWait, {}, {}};
  }
  // The function captures this, so it must not be called after the worker is destroyed.
  return {InstallVerdict::accepted, updater_->status(), [this] { queueActivation(true); }};
}

void UpdateWorker::activate(bool serverAgreed) {
  if (!serverAgreed) {
    // Without an installer held there is nothing to decide: the installation runs a check.
    const std::optional<std::string> held = updater_->heldVersion();
    if (held && decideInstall(*held, /*onEntry=*/true) == InstallVerdict::mustWait) return;
  }
  updater_->install(host_);
}

void UpdateWorker::runCheck() {
  {
    std::lock_guard lock(mu_);
    checkRunning_ = true;
  }
  (void)updater_->check();
  std::lock_guard lock(mu_);
  checkRunning_ = false;
}

bool UpdateWorker::awaitFirstCheck() {
  std::unique_lock lock(mu_);
  // With no hold set the predicate is true at once, so the default limit of zero plays no part. A
  // queued activation ends the hold but stays queued for serve().
  wake_.wait_for(lock, firstCheckHold_, [&] {
    return !firstCheckHeld_ || stopping_ || checkQueued_ || activationQueued_;
  });
  firstCheckHeld_ = false;
  checkQueued_ = false;  // the first check answers it
  return !stopping_;
}

void UpdateWorker::serve() {
  runCheck();
  // Ticks fall at whole periods after the first check returned.
  auto tick = clock_->now() + period_;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (activationQueued_) {
      // Consent is used up with its activation, so a later click asks the server again.
      const bool serverAgreed = std::exchange(serverAgreed_, false);
      activationQueued_ = false;
      lock.unlock();
      activate(serverAgreed);  // may run a check, which answers a queued one
      lock.lock();
    } else if (checkQueued_) {
      checkQueued_ = false;
      lock.unlock();
      runCheck();
      lock.lock();
    } else if (const auto now = clock_->now(); now >= tick) {
      lock.unlock();
      runCheck();
      lock.lock();
      tick += period_;
      const auto after = clock_->now();
      // With a 24 h period, a check that starts at the 24 h tick and takes 50 h ends at 74 h: tick
      // is then 48 h, (74 - 48) / 24 + 1 gives 2 more periods, and the next check falls at 96 h.
      if (tick <= after) tick += ((after - tick) / period_ + 1) * period_;  // drop missed ticks
    } else if (!clock_->waitUntil(wake_, lock, tick)) {
      break;
    }
  }
}

void UpdateWorker::run() {
  updater_->setMenu("Check for Updates", true);
  if (awaitFirstCheck()) serve();
}

bool UpdateWorker::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    checkQueued_ = false;
    activationQueued_ = false;
    serverAgreed_ = false;
  }
  wake_.notify_all();
  updater_->cancel();
  // After false the thread is still running, and a later stop() can join it.
  return thread_.joinWithin(limit);
}

}  // namespace kb::updater
