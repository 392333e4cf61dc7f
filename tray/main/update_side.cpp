/*
 * Builds the updater first, then the worker that runs it, then the control endpoint whose hooks
 * call both, and gives the endpoint's address to the server's supervisor. The worker calls back
 * through the ActivationHost functions, which pass on to the server, the installer or the tray.
 * Teardown goes the other way round, because a hook still running uses `worker_` and `updater_`.
 */
#include "main/update_side.h"

#include <utility>

#include "main/build_info.h"
#include "main/config.h"
#include "server/supervisor.h"
#include "server/tray_log.h"

namespace kb {

UpdateSide::UpdateSide(ServerLauncher& server, TrayMenu& menu, DesktopToken token,
                       bool holdFirstCheck, std::string failedVersionsFile,
                       std::function<void()> endTray)
    : server_(server), endTray_(std::move(endTray)) {
  updater::UpdaterConfig config;
  config.feedUrl = releaseUrl(ReleaseAddress::updateFeed);
  config.appVersion = appVersion();
  config.publicKey = updatePublicKey();
  config.dataDir = appDataDir;
  // This callback and the label callback below keep a reference to `menu`, which must therefore
  // outlive the updater.
  config.updateReady = [&menu](const std::string& version) { menu.announceUpdate(version); };
  config.failedVersionsFile = std::move(failedVersionsFile);
  updater_ = updater::newCoreUpdater(
      std::move(config),
      [&menu](const std::string& label, bool enabled) { menu.setUpdateEntry(label, enabled); });
  worker_ = std::make_unique<updater::UpdateWorker>(updater_, *this);
  if (holdFirstCheck) worker_->holdFirstCheck(std::chrono::seconds(10));

  updater::ControlHooks hooks;
  hooks.status = [this] { return updater_->status(); };
  hooks.requestCheck = [this] { worker_->requestCheck(); };
  hooks.requestInstall = [this] { return worker_->requestInstall(); };
  auto endpoint = updater::startControlServer(std::move(hooks), std::move(token));
  if (!endpoint.ok()) {
    appendFailureLine(appDataDir(), "the control endpoint is not available: " + endpoint.message());
    return;
  }
  endpoint_ = std::move(*endpoint);
  server_.supervisor().setControlUrl(endpoint_->url());
}

UpdateSide::~UpdateSide() {
  closeEndpoint();
  endpoint_.reset();  // joins its threads before the worker they call goes
  worker_.reset();
}

// Does nothing when `endpoint_` is null. The destructor calls this too, so close() can run twice
// on one endpoint.
void UpdateSide::closeEndpoint() {
  if (endpoint_) endpoint_->close();
}

Readiness UpdateSide::readiness() { return server_.supervisor().updateReadiness(); }

bool UpdateSide::stopServer(std::chrono::milliseconds limit) {
  return server_.stopForUpdate(limit);
}

Status UpdateSide::launchInstaller(platform::InstallerFile& installer,
                                   const std::vector<std::string>& arguments) {
  // Logged before the launch, so the note is kept even when the launch fails; it does not hold the
  // launch back.
  if (const std::string note = installer.fallbackNote(); !note.empty()) {
    appendFailureLine(appDataDir(), note);
  }
  return installer.launch(arguments);
}

}  // namespace kb
