#include "updater/core_updater.h"

#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/http.h"
#include "platform/system.h"
#include "updater/version.h"
#include "updater/version_list.h"

namespace kb::updater {
namespace {

constexpr char kCheckFailed[] = "Update check failed";
constexpr char kInvalidFeed[] = "Invalid update feed";
constexpr char kSignatureInvalid[] = "Update signature invalid";
constexpr char kDownloadFailed[] = "Update download failed";

// The status is written by hand, not with nlohmann's writer: that one leaves "<", ">", "&",
// U+2028 and U+2029 as they are (or, asked for ASCII, escapes every non-ASCII character), and
// writes the replacement of a byte that is not UTF-8 as its UTF-8 bytes, not as \ufffd.
//
// The escape written for a code point in a JSON string, or nullptr when it goes as it is. "<",
// ">" and "&" are escaped too, so the text can sit in a page; U+2028 and U+2029 so it can sit
// in a script.
const char* jsonEscape(char32_t cp) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
    default:
      return nullptr;
  }
}

// A JSON string of the text; invalid UTF-8 becomes U+FFFD, one for each byte that is not part
// of a valid sequence.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    i += len;
    if (const char* escape = jsonEscape(cp)) {
      out += escape;
    } else if (cp < 0x20) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else {
      out.append(s.substr(i - len, len));
    }
  }
  out += '"';
}

void appendOptional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    appendJsonString(out, *value);
  } else {
    out += "null";
  }
}

// The state's name in the status.
const char* stateName(UpdaterState state) {
  switch (state) {
    case UpdaterState::idle:
      return "idle";
    case UpdaterState::checking:
      return "checking";
    case UpdaterState::current:
      return "current";
    case UpdaterState::downloading:
      return "downloading";
    case UpdaterState::ready:
      return "ready";
    case UpdaterState::error:
      return "error";
  }
  return "error";
}

}  // namespace

std::string statusJson(const PublicUpdateStatus& status) {
  std::string out = "{\"state\":";
  appendJsonString(out, status.state);
  out += ",\"currentVersion\":";
  appendJsonString(out, status.currentVersion);
  out += ",\"availableVersion\":";
  appendOptional(out, status.availableVersion);
  out += ",\"message\":";
  appendOptional(out, status.message);
  out += "}\n";
  return out;
}

std::shared_ptr<CoreUpdater> newCoreUpdater(UpdaterConfig config, SetMenu setMenu) {
  return std::shared_ptr<CoreUpdater>(new CoreUpdater(std::move(config), std::move(setMenu)));
}

CoreUpdater::CoreUpdater(UpdaterConfig config, SetMenu setMenu)
    : config_(std::move(config)), setMenu_(std::move(setMenu)) {}

void CoreUpdater::setState(UpdaterState state, std::string message) {
  std::lock_guard lock(mu_);
  state_ = state;
  stateMessage_ = std::move(message);
}

PublicUpdateStatus CoreUpdater::status() const {
  PublicUpdateStatus s;
  s.currentVersion = config_.appVersion;
  std::lock_guard lock(mu_);
  s.state = stateName(state_);
  if (manifest_) s.availableVersion = manifest_->version;
  if (!stateMessage_.empty()) s.message = stateMessage_;
  return s;
}

std::optional<std::string> CoreUpdater::readyVersion() const {
  std::lock_guard lock(mu_);
  if (state_ != UpdaterState::ready) return std::nullopt;
  return manifest_ ? manifest_->version : std::string();
}

std::optional<std::string> CoreUpdater::heldVersion() const {
  std::lock_guard lock(mu_);
  if (installer_.path.empty()) return std::nullopt;
  return installer_.version;
}

CoreUpdater::HeldInstaller CoreUpdater::heldInstaller() const {
  std::lock_guard lock(mu_);
  return installer_;
}

void CoreUpdater::forgetInstaller(const std::string& path) {
  std::lock_guard lock(mu_);
  if (installer_.path == path) installer_ = {};
}

bool CoreUpdater::markWaiting(const std::string& version, std::string message) {
  std::lock_guard lock(mu_);
  if (checking_ || state_ != UpdaterState::ready || installer_.path.empty() ||
      installer_.version != version) {
    return false;
  }
  stateMessage_ = std::move(message);
  return true;
}

void CoreUpdater::setMenu(const std::string& label, bool enabled) const {
  if (setMenu_) setMenu_(label, enabled);
}

Status CoreUpdater::check() {
  {
    std::lock_guard lock(mu_);
    if (checking_) return Status::Ok();
    checking_ = true;
  }
  Status result = runCheck();
  // The very last action: everything of the check, its responses included, is over.
  std::lock_guard lock(mu_);
  checking_ = false;
  return result;
}

Status CoreUpdater::fail(const char* message, Status error) {
  report(UpdaterState::error, message);
  return error;
}

void CoreUpdater::report(UpdaterState state, const std::string& message) {
  setState(state, message);
  setMenu(message, true);
}

void CoreUpdater::cancel() { cancelled_.store(true); }

void CoreUpdater::install(ActivationHost& host) {
  if (handedOver_.load()) return;  // an installer runs and the program is ending
  const HeldInstaller held = heldInstaller();
  if (held.path.empty()) {
    (void)check();
    return;
  }
  handingOver_.store(true);
  // The bytes that start are the bytes checked now, not days ago: a file swapped, cut short or
  // changed in place since its download never runs. It goes, and the next installation checks.
  // The copy that will run is made and checked while the server stops (a large installer takes
  // tens of milliseconds to hash; a server as long or longer to end), and joined here.
  Result<std::unique_ptr<platform::InstallerFile>> installer =
      Status::Error("the installer was not checked");
  std::thread checker([&installer, &held] {
    installer = openVerifiedInstaller(held.path, held.sha256, platform::InstallerUse::run);
  });
  const bool stopped = host.stopServer(std::chrono::seconds(10));
  checker.join();
  if (!stopped) {
    handingOver_.store(false);
    return report(UpdaterState::error, kCouldNotStopServer);
  }
  if (!installer.ok()) {
    (void)platform::removeFile(held.path);
    if (!platform::pathExists(held.path)) forgetInstaller(held.path);
    handingOver_.store(false);
    return report(UpdaterState::error, kUpdateLaunchFailed);
  }
  if (handedOver_.exchange(true)) return;
  if (!host.launchInstaller(**installer, kInstallerArguments).ok()) {
    handedOver_.store(false);
    handingOver_.store(false);
    return report(UpdaterState::error, kUpdateLaunchFailed);
  }
  installer->reset();  // the installer runs: its file may change from now on
  host.endTray();
}

Status CoreUpdater::runCheck() {
  if (cancelled_.load()) return Status::Error("update checks are over: the program is ending");
  setState(UpdaterState::checking, "");
  setMenu("Checking for Updates...", false);
  Result<UpdateManifest> manifest = fetchVerifiedManifest();
  if (!manifest) return manifest.status();
  if (compareVersions(manifest->version, config_.appVersion) <= 0) return markCurrent();
  // A version that could not start here once is not offered again; a later one is.
  if (failedBefore(manifest->version)) return markCurrent();
  return downloadUpdate(*manifest);
}

bool CoreUpdater::failedBefore(const std::string& version) const {
  if (config_.failedVersionsFile.empty()) return false;
  const std::optional<std::vector<std::string>> failed =
      readVersionList(config_.failedVersionsFile);
  if (!failed) return false;
  for (const std::string& listed : *failed) {
    if (listed == version) return true;
  }
  return false;
}

Result<UpdateManifest> CoreUpdater::fetchVerifiedManifest() {
  platform::HttpRequest request;
  request.url = config_.feedUrl;
  request.deadline = std::chrono::steady_clock::now() + config_.checkDeadline;
  std::optional<platform::HttpResponseHead> head;
  std::string body;
  const Status transfer = platform::httpGet(
      request,
      [&](const platform::HttpResponseHead& h) {
        head = h;
        return h.status == 200 && !cancelled_.load();
      },
      [&](std::string_view piece) {
        body.append(piece.substr(0, config_.feedLimit - body.size()));
        return body.size() < config_.feedLimit && !cancelled_.load();
      });
  if (!head) {
    return fail(kCheckFailed,
                transfer.ok() ? Status::Error("the update feed sent no response") : transfer);
  }
  if (head->status != 200) {
    return fail(kCheckFailed, Status::Error("update feed returned " + head->statusText()));
  }

  // Only the first JSON value counts, so a body that broke off after it is still good.
  Result<UpdateManifest> manifest = readManifest(body);
  if (!manifest.ok()) {
    Status error = manifest.status();
    if (!transfer.ok()) error = Status::Error("reading the update feed: " + transfer.message());
    return fail(kInvalidFeed, error);
  }
  const UpdateManifest& m = *manifest;
  if (Status verified = verifyManifest(m.version, m.url, m.sha256, m.signature, config_.publicKey);
      !verified.ok()) {
    return fail(kSignatureInvalid, verified);
  }
  return manifest;
}

Status CoreUpdater::markCurrent() {
  {
    std::lock_guard lock(mu_);
    manifest_.reset();
    installer_ = {};
  }
  setState(UpdaterState::current, "");
  setMenu("Kestrelbay is up to date", true);
  return Status::Ok();
}

Status CoreUpdater::downloadUpdate(const UpdateManifest& m) {
  const std::string dataDir = config_.dataDir ? config_.dataDir() : std::string();
  // The installer of this version and digest is already here (held since an earlier check, or
  // left by an earlier run) and still verifies: nothing to download.
  if (!dataDir.empty()) {
    if (std::optional<std::string> held = findVerifiedInstaller(dataDir, m)) {
      return markReady(m, std::move(*held));
    }
  }
  setMenu("Downloading Kestrelbay " + m.version + "...", false);
  {
    std::lock_guard lock(mu_);
    manifest_ = m;
  }
  setState(UpdaterState::downloading, "");
  if (!config_.dataDir) {
    return fail(kDownloadFailed, Status::Error("no data directory for the download"));
  }
  DownloadLimits limits = config_.download;
  limits.cancelled = &cancelled_;
  auto path = downloadInstaller(dataDir, m, limits);
  if (!path.ok()) return fail(kDownloadFailed, path.status());
  return markReady(m, std::move(*path));
}

Status CoreUpdater::markReady(const UpdateManifest& m, std::string path) {
  {
    std::lock_guard lock(mu_);
    manifest_ = m;
    installer_ = {std::move(path), m.version, m.sha256};
  }
  setState(UpdaterState::ready, "");
  setMenu("Install Kestrelbay " + m.version, true);
  if (config_.updateReady) config_.updateReady(m.version);
  return Status::Ok();
}

}  // namespace kb::updater
