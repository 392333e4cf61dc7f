// Ties the core updater into the tray: made during the ready sequence, it resolves the feed
// address, creates the updater with the update entry's label callback, runs the daily schedule,
// and acts on clicks of the update entry.
#pragma once

#include <memory>

#include "platform/tray.h"
#include "updater/core_updater.h"

namespace kb {

class Supervisor;

class UpdateWiring {
 public:
  // Runs the feed resolution (KESTRELBAY_UPDATE_FEED_URL, once per process) and creates the
  // updater. Starts nothing.
  explicit UpdateWiring(updater::SetMenu setMenu);

  updater::CoreUpdater& updater() { return *updater_; }

  // Starts the schedule on a thread that lives as long as the process.
  void startSchedule();

  // The update entry's click, on a thread of its own: runs an update check. (Installing a
  // ready update from the entry comes with update activation.)
  void onUpdateEntryClicked(Supervisor& supervisor, platform::Tray* tray);

  // Exit sequence: nothing is served yet that would need closing.
  void close() {}

 private:
  std::shared_ptr<updater::CoreUpdater> updater_;
};

}  // namespace kb
