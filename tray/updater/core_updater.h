// The core updater: the tray's one view of the update. It holds the update state and its
// message, the newest accepted manifest and the path of the last verified installer, runs the
// update check (feed -> manifest -> signature -> version -> installer) and the hand-over to the
// installer, and keeps the update entry of the menu in step through the setMenu callback. When
// checks and installations run, and whether the library server lets an installation go ahead,
// is the update worker's business (updater/update_worker.h).
//
// Threads: one CoreUpdater is shared by the update worker's thread (checks, installations) and the
// control endpoint's threads (status; the waiting message through the worker). Every
// operation is safe on any thread. The fields below are guarded by `mu_`, which is held only to
// read or write them: never across setMenu, network or file work, or a wait. Checks never overlap:
// a check that meets another one returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/desktop.h"
#include "server/readiness.h"
#include "updater/download.h"
#include "updater/manifest.h"

namespace kb::updater {

enum class UpdaterState { idle, checking, current, downloading, ready, error };

// A snapshot of the update's state for the control endpoint; copies, valid for ever. The state
// by its name: "idle", "checking", "current", "downloading", "ready" or "error".
struct PublicUpdateStatus {
  std::string state;                            // "state"
  std::string currentVersion;                   // "currentVersion": the program's own version
  std::optional<std::string> availableVersion;  // "availableVersion": version of the held manifest
  std::optional<std::string> message;           // "message": the state's message, when not empty
  friend bool operator==(const PublicUpdateStatus&, const PublicUpdateStatus&) = default;
};

// The status as one compact JSON object followed by a line feed, keys in the order above, null
// for an absent field. Besides the standard escapes, "<", ">" and "&" are written as \u003c,
// \u003e and \u0026, U+2028 and U+2029 as \u2028 and \u2029, and bytes that are not valid
// UTF-8 as \ufffd.
std::string statusJson(const PublicUpdateStatus& status);

// Sets the update entry's label and whether it can be chosen. Called from any thread, with no
// lock held; must not wait for the user.
using SetMenu = std::function<void(const std::string& label, bool enabled)>;

// What an installation needs of the rest of the program. Called on the update worker's thread
// (readiness() also on the control endpoint's, for the library server's request to install).
class ActivationHost {
 public:
  virtual ~ActivationHost() = default;
  // Whether the library server may be stopped now (blocks up to about 3 seconds).
  virtual Readiness readiness() = 0;
  // Stops the library server and waits up to `limit` for it to be gone. True once no server
  // process runs (at once when none ran).
  virtual bool stopServer(std::chrono::milliseconds limit) = 0;
  // Starts the installer held open, whose bytes have just been checked, with the arguments
  // (kInstallerArguments), hidden, detached; returns once its process exists.
  virtual Status launchInstaller(platform::InstallerFile& installer,
                                 const std::vector<std::string>& arguments) = 0;
  // Ends the tray as Quit does; the exit sequence follows on the tray's thread.
  virtual void endTray() = 0;
};

// The installer's switches: install without questions, and close the programs that hold its
// files (the browser pages' server has been stopped already).
inline const std::vector<std::string> kInstallerArguments{"/SILENT", "/CLOSEAPPLICATIONS"};

inline constexpr char kCouldNotStopServer[] = "Could not stop server for update";
inline constexpr char kUpdateLaunchFailed[] = "Update launch failed";

struct UpdaterConfig {
  std::string feedUrl;                   // the resolved update feed address, fetched as it is
  std::string appVersion;                // the program's own version
  std::string publicKey;                 // trusted Ed25519 keys, standard base64, comma-separated
  std::function<std::string()> dataDir;  // the data directory; `updates` is made inside it
  // Bounds the feed request and the reading of the feed together.
  std::chrono::milliseconds checkDeadline = std::chrono::seconds(30);
  std::size_t feedLimit = std::size_t{1} << 20;  // feed bytes read at most
  // The installer download is bounded by its progress instead: see DownloadLimits.
  DownloadLimits download;
  // Called after each check that leaves the update of `version` ready to install, on the
  // check's thread with no lock held; may be empty. Must not wait for the user.
  std::function<void(const std::string& version)> updateReady;
  // The installation's list of versions that could not start after an update (one a line,
  // updater/version_list.h), read at each check that finds a newer version: a listed version is
  // never downloaded nor offered, the check ends as for the program's own version. Empty, or a
  // file that is missing or garbled: no version is listed.
  std::string failedVersionsFile;
};

class CoreUpdater {
 public:
  CoreUpdater(const CoreUpdater&) = delete;
  CoreUpdater& operator=(const CoreUpdater&) = delete;

  // "ready" with the message (the library server's "Update waits for: ..."), but only while the
  // update of `version` is still the one ready and no check is under way: a readiness answer
  // takes up to 3 seconds, and whatever a check set meanwhile stands. True when it was stored.
  // The menu is not touched.
  bool markWaiting(const std::string& version, std::string message);

  // State, the program's version, the held manifest's version, and the message when not empty.
  PublicUpdateStatus status() const;

  // One update check. Returns at once with success when another check is under way, changing
  // nothing. Otherwise moves through "checking" (and "downloading") to "current", "ready" or
  // "error" with the fixed messages and labels, and returns the error of a failure (the
  // detailed reason; users only see the state's message). A manifest whose version is not newer
  // than the program's, or is in the failed versions' list, ends in "current".
  Status check();

  // The version of the update that is ready to install: while the state is "ready" (the held
  // manifest's version, empty without one); nullopt in every other state.
  std::optional<std::string> readyVersion() const;
  // The version of the verified installer held; nullopt when none is held (in any state: a
  // failed check or installation keeps it).
  std::optional<std::string> heldVersion() const;

  // Hands the held update over to its installer; whether the library server lets it go ahead
  // has been decided before (UpdateWorker). With no verified installer, runs a check instead.
  // Otherwise stops the server (it must be gone within 10 seconds, else "error" with "Could
  // not stop server for update"), checks the installer's bytes again from a handle held until
  // it has started, starts it (else "error" with "Update launch failed") and ends the tray.
  // Every failure leaves the entry enabled so that the user can try again; the installer stays
  // held, unless its bytes changed since the download: that file is deleted, and the next
  // installation runs a check.
  // Once an installer has started, every later call does nothing at all: the program is
  // ending, and one installer at a time works on the installation.
  void install(ActivationHost& host);

  // True once install() has started an installer.
  bool handedOver() const { return handedOver_.load(); }
  // True while an installation is under way: from the server's stop for it until it failed,
  // and for good once its installer has started.
  bool handingOver() const { return handingOver_.load(); }

  // Makes a check under way end as soon as its transfer gives control back (a stalled one at
  // its idle limit or deadline), and every later check fail at once. For the exit sequence.
  void cancel();

  // Calls the setMenu callback given at creation (without any lock).
  void setMenu(const std::string& label, bool enabled) const;

 private:
  friend std::shared_ptr<CoreUpdater> newCoreUpdater(UpdaterConfig config, SetMenu setMenu);
  // The tests set a state directly and read the path of the installer held.
  friend class CoreUpdaterTestAccess;

  // Stores the state and its message (empty for none). No check of the transition, no change
  // of the menu: callers that want the entry to change call setMenu themselves.
  void setState(UpdaterState state, std::string message);
  CoreUpdater(UpdaterConfig config, SetMenu setMenu);
  Status runCheck();
  // The steps of a check; each failure goes through fail(), whose error they give back.
  Result<UpdateManifest> fetchVerifiedManifest();
  Status markCurrent();
  // Whether `version` is in the failed versions' list.
  bool failedBefore(const std::string& version) const;
  Status downloadUpdate(const UpdateManifest& m);
  Status fail(const char* message, Status error);
  Status markReady(const UpdateManifest& m, std::string path);
  // Sets the state and the update entry to the same message, the entry enabled.
  void report(UpdaterState state, const std::string& message);

  // The verified installer and what it was verified against.
  struct HeldInstaller {
    std::string path;  // empty: none
    std::string version;
    std::string sha256;
  };
  HeldInstaller heldInstaller() const;
  // Lets go of the installer at `path`, if it is still the one held.
  void forgetInstaller(const std::string& path);

  const UpdaterConfig config_;
  const SetMenu setMenu_;  // written once, at creation
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> handedOver_{false};   // an installer has started
  std::atomic<bool> handingOver_{false};  // see handingOver()

  mutable std::mutex mu_;
  std::optional<UpdateManifest> manifest_;   // guarded by mu_
  HeldInstaller installer_;                  // guarded by mu_
  bool checking_ = false;                    // guarded by mu_
  UpdaterState state_ = UpdaterState::idle;  // guarded by mu_
  std::string stateMessage_;                 // guarded by mu_; written together with state_
};

// Creates the updater in "idle" with no manifest and no installer. Calls nothing, starts
// nothing.
std::shared_ptr<CoreUpdater> newCoreUpdater(UpdaterConfig config, SetMenu setMenu);

}  // namespace kb::updater
