/*
 * Sets up the core updater, whose schedule runs on a detached thread while clicks ask it for a
 * check.
 */
#include "main/update_wiring.h"

#include <thread>

#include "main/config.h"
#include "main/settings.h"

namespace kb {

UpdateWiring::UpdateWiring(updater::SetMenu setMenu) {
  resolveUpdateFeedURL();
  updater::UpdaterConfig config;
  config.feedUrl = updateFeedURL();
  config.appVersion = appVersion();
  config.publicKey = updatePublicKey();
  config.dataDir = appDataDir;
  updater_ = updater::newCoreUpdater(std::move(config), std::move(setMenu));
}

void UpdateWiring::startSchedule() {
  // The thread's own shared_ptr keeps the updater alive after this object is gone.
  std::thread([u = updater_] { u->start(); }).detach();
}

void UpdateWiring::onUpdateEntryClicked(Supervisor&, platform::Tray*) { (void)updater_->check(); }

}  // namespace kb
