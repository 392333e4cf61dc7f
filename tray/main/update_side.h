// The update side of the program: the core updater, the update worker that runs its work, and
// the control endpoint through which the library server takes part; and what an installation
// needs of the rest of the program (updater::ActivationHost).
//
// Threads: made, started and closed on the app's main thread. The worker's thread runs checks
// and activations, which call the ActivationHost functions; the endpoint's threads serve
// requests. requestActivation() and releaseFirstCheck() are safe on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/tray_menu.h"
#include "server/desktop_token.h"
#include "server/server_launch.h"
#include "updater/control_server.h"
#include "updater/core_updater.h"
#include "updater/update_worker.h"

namespace kb {

class UpdateSide final : public updater::ActivationHost {
 public:
  // The updater labels `menu`'s update entry. The endpoint starts listening here and the
  // server's control URL is set to its address (left empty when it can't listen: the program
  // works on without it). With `holdFirstCheck`, the first check waits (at most 10 s) until
  // releaseFirstCheck(): the HTTP client's helper process, loading its libraries beside the
  // server's start, would slow that start down. No check offers a version that
  // `failedVersionsFile` lists (empty: none). `endTray` ends the tray as Quit does.
  UpdateSide(ServerLauncher& server, TrayMenu& menu, DesktopToken token, bool holdFirstCheck,
             std::string failedVersionsFile, std::function<void()> endTray);
  // Closes the endpoint and stops the worker (see close()).
  ~UpdateSide() override;
  UpdateSide(const UpdateSide&) = delete;
  UpdateSide& operator=(const UpdateSide&) = delete;

  // Starts the worker's thread: the update entry becomes "Check for Updates" and the first
  // check follows.
  void start() { worker_->start(); }
  void releaseFirstCheck() { worker_->releaseFirstCheck(); }
  // The update entry's click.
  void requestActivation() { worker_->requestActivation(); }

  // The endpoint stops taking requests at once, so that nothing starts new update work.
  void closeEndpoint();
  // Ends the worker within `limit`; false when its thread is still inside a call the system
  // does not cancel.
  bool stopWorker(std::chrono::milliseconds limit) { return worker_->stop(limit); }

  // True while an installation is under way (CoreUpdater::handingOver()); any thread.
  bool handingOver() const { return updater_->handingOver(); }

  // updater::ActivationHost, on the worker's thread.
  Readiness readiness() override;
  bool stopServer(std::chrono::milliseconds limit) override;
  Status launchInstaller(platform::InstallerFile& installer,
                         const std::vector<std::string>& arguments) override;
  void endTray() override { endTray_(); }

 private:
  ServerLauncher& server_;
  const std::function<void()> endTray_;
  std::shared_ptr<updater::CoreUpdater> updater_;
  std::unique_ptr<updater::UpdateWorker> worker_;
  std::unique_ptr<updater::ControlServer> endpoint_;  // null when it could not listen
};

}  // namespace kb
