// The update worker: the one thread on which the tray's update work runs. It takes update-entry
// clicks, the control endpoint's requests and the daily schedule's ticks from one queue, so
// update checks and installations never run side by side and every one of them has an owner
// that ends it. It owns the install rule: the click and the library server's request to install
// (POST /install) both come to one decision whether the library server lets the installation go
// ahead (see requestInstall()).
//
// Threads: requestCheck(), requestActivation(), requestInstall() and stop() may be called from
// any thread; checks and activations run on the worker's own thread (start()), which the owner's
// thread joins (stop() or the destructor). The queue's fields are guarded by `mu_`, which is
// never held while a check or an activation runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/bounded_thread.h"
#include "updater/core_updater.h"

namespace kb::updater {

// The time source of the schedule, replaceable so a test can drive the days.
class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `when` or until woken. Returning false ends
  // the worker (the production clock never does).
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point when) = 0;
};

// The steady clock. Time while the computer sleeps counts as the system's monotonic clock
// counts it.
std::shared_ptr<ScheduleClock> steadyScheduleClock();

// What a request to install (the control endpoint's POST /install) comes to.
enum class InstallVerdict {
  notReady,  // no update is ready
  mustWait,  // the library server must finish its work first; the state says for what
  accepted,  // the installation goes ahead once `start` is called
};

struct InstallAnswer {
  InstallVerdict verdict = InstallVerdict::notReady;
  PublicUpdateStatus status;  // accepted: the status as it stands now
  // accepted: queues the installation, the library server's consent already given. Call it
  // once the server has been told; empty otherwise.
  std::function<void()> start;
};

class UpdateWorker {
 public:
  // `host` must outlive the worker.
  UpdateWorker(std::shared_ptr<CoreUpdater> updater, ActivationHost& host,
               std::chrono::milliseconds period = std::chrono::hours(24),
               std::shared_ptr<ScheduleClock> clock = nullptr);
  // Stops the worker and joins its thread.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Starts the worker's thread: it sets "Check for Updates" (enabled), checks at once (see
  // holdFirstCheck()), then checks at every tick of a timer whose first tick comes one period
  // after the first check returned, and runs queued requests as they come. Ticks that fall
  // while other work runs are dropped, never made up. The thread ends after stop(), or when the
  // clock ends it.
  void start();
  // Makes the worker hold its first check (after setting the entry) until releaseFirstCheck(), a
  // request, stop(), or `limit` has passed, whichever comes first. Call before start(). The
  // tray holds it while the library server starts, so that the check's HTTP client (a helper
  // process that maps dozens of libraries at once) does not slow the server's start.
  void holdFirstCheck(std::chrono::milliseconds limit);
  // Lets a held first check go. Any thread; idempotent.
  void releaseFirstCheck();

  // Queues an update check. Dropped while a check runs or one is queued: that check answers it.
  void requestCheck();
  // Queues an activation (the update entry's click). A second request while one is queued is
  // the same request. An activation with no verified installer held runs a check; with one,
  // the install rule below decides (the update entry, too, says what the update waits for),
  // and once it agrees the installation runs (CoreUpdater::install).
  void requestActivation();

  // The install rule for a request from the library server, on the caller's thread. Only an
  // update in the state "ready" is asked for (else notReady). The rule, the same for a click:
  // the library server is asked once whether it may be stopped (up to about 3 s; not at all
  // once an installer runs). Not ready: the update's state becomes "ready" with "Update waits
  // for: <reasons>" (for this request the menu is left as it is). Ready: accepted, and the
  // installation that `start` queues does not ask again.
  InstallAnswer requestInstall();

  // Ends the worker: queued work is dropped, a running check is cancelled, and the thread is
  // joined if it ends within `limit`. Gives false when it did not (the thread then still runs a
  // call the system does not cancel; the caller ends the process).
  bool stop(std::chrono::milliseconds limit);

 private:
  // The worker's thread.
  void run();
  void runCheck();
  void queueActivation(bool serverAgreed);
  // A queued activation, on the worker's thread.
  void activate(bool serverAgreed);
  // The install rule for the update of `version`: accepted, or mustWait with the waiting
  // message stored (and shown on the update entry when `onEntry`).
  InstallVerdict decideInstall(const std::string& version, bool onEntry);
  // Waits while the first check is held; false when the worker is stopping meanwhile.
  bool awaitFirstCheck();
  // The first check, then the schedule and the queue until stop().
  void serve();

  const std::shared_ptr<CoreUpdater> updater_;
  ActivationHost& host_;
  const std::chrono::steady_clock::duration period_;
  const std::shared_ptr<ScheduleClock> clock_;

  std::mutex mu_;
  std::condition_variable wake_;   // a request came, or stop() was called
  bool checkQueued_ = false;       // guarded by mu_
  bool checkRunning_ = false;      // guarded by mu_
  bool activationQueued_ = false;  // guarded by mu_
  bool serverAgreed_ = false;      // guarded by mu_: the queued activation's server has consented
  bool stopping_ = false;          // guarded by mu_
  bool firstCheckHeld_ = false;    // guarded by mu_
  std::chrono::milliseconds firstCheckHold_{0};  // set before start()
  BoundedThread thread_;                         // started and joined only by the owner's thread
};

}  // namespace kb::updater
