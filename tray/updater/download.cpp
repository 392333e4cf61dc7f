#include "updater/download.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/http.h"
#include "platform/system.h"
#include "release_layout.h"
#include "updater/crypto.h"
#include "updater/version.h"
#include "updater/write_and_hash.h"

namespace kb::updater {

Result<std::string> installerFileName(std::string_view version) {
  if (Status s = checkVersionText(version); !s.ok()) return s;
  return release::kDownloadedInstallerPrefix + std::string(version) +
         release::kDownloadedInstallerSuffix;
}

namespace {

// Receives the installer's body into its partial file, hashing exactly the bytes the file is
// handed, within the limits. The partial file is made only once a 200 head has arrived; from
// then on a writer and a hasher work beside the transfer (WriteAndHash), so the download goes
// at the pace of its slowest stage.
class InstallerReceiver {
 public:
  InstallerReceiver(std::string dir, std::string partPath, Sha256 hasher,
                    const DownloadLimits& limits, std::chrono::steady_clock::time_point deadline)
      : dir_(std::move(dir)),
        partPath_(std::move(partPath)),
        hasher_(std::move(hasher)),
        limits_(limits),
        deadline_(deadline) {}

  bool onHead(const platform::HttpResponseHead& h) {
    head_ = h;
    if (h.status != 200) return false;
    if (Status s = platform::makeDirectories(dir_, 0700); !s.ok()) return stopWith(s);
    // A new file: a leftover of an earlier download goes first, and whatever is still at the
    // name then (a link planted there, say) makes the download fail instead of being written
    // through.
    (void)platform::removeFile(partPath_);
    auto opened = platform::createNewFile(partPath_, 0600);
    if (!opened.ok()) return stopWith(opened.status());
    auto sink = WriteAndHash::start(std::move(*opened), std::move(*hasher_), {});
    hasher_.reset();
    if (!sink.ok()) {
      (void)platform::removeFile(partPath_);
      return stopWith(sink.status());
    }
    sink_ = std::move(*sink);
    return true;
  }

  bool onData(std::string_view piece) {
    if (!sink_) return false;
    if (limits_.cancelled && limits_.cancelled->load()) {
      return stopWith(Status::Error("the download was cancelled"));
    }
    const std::uint64_t room = limits_.maxBytes - received_;
    if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
    if (!sink_->add(piece, deadline_)) {
      // A failed write is what finish() reports; else the writing fell behind the deadline.
      return stopWith(Status::Error("deadline exceeded while writing the installer"));
    }
    received_ += piece.size();
    return received_ < limits_.maxBytes;
  }

  // The transfer's outcome once httpGet has returned: the complete partial file, written,
  // hashed and closed, or the first failure (the partial file removed).
  Status finish(const Status& transfer) {
    if (!head_) {
      return transfer.ok() ? Status::Error("the download ended without a response") : transfer;
    }
    if (head_->status != 200) return Status::Error("download returned " + head_->statusText());
    if (!sink_) return localError_;  // the directory, the file or the threads could not be made
    const Status written = sink_->finish();  // a failed write, else the close
    digest_ = sink_->digest();
    sink_.reset();
    Status outcome = written;
    if (outcome.ok()) outcome = !localError_.ok() ? localError_ : transfer;
    if (!outcome.ok()) (void)platform::removeFile(partPath_);
    return outcome;
  }

  Sha256Digest digest() const { return digest_; }

 private:
  bool stopWith(Status s) {
    localError_ = std::move(s);
    return false;
  }

  const std::string dir_;
  const std::string partPath_;
  std::optional<Sha256> hasher_;  // until the sink takes it
  const DownloadLimits& limits_;
  const std::chrono::steady_clock::time_point deadline_;
  std::optional<platform::HttpResponseHead> head_;
  std::unique_ptr<WriteAndHash> sink_;
  Status localError_;  // a failure on this side that stopped the transfer
  std::uint64_t received_ = 0;
  Sha256Digest digest_{};
};

bool digestMatches(const Sha256Digest& actual, const std::string& expectedHex) {
  const std::optional<Bytes> expected = hexDecode(expectedHex);
  return expected && expected->size() == actual.size() &&
         constantTimeEquals(expected->data(), actual.data(), actual.size());
}

// Gives the checked partial file its final name, executable before it gets it, so that name
// never shows a file the update can't run.
Result<std::string> publishInstaller(const std::string& partPath, const std::string& finalPath) {
  if (Status s = platform::makeOwnerExecutable(partPath); !s.ok()) {
    (void)platform::removeFile(partPath);
    return s;
  }
  (void)platform::removeFile(finalPath);  // may fail, e.g. while the old installer runs
  if (Status s = platform::renameFile(partPath, finalPath); !s.ok()) return s;
  return finalPath;
}

// `<dataDir>/updates` and the installer's final path in it.
Result<std::pair<std::string, std::string>> installerLocation(const std::string& dataDir,
                                                              const UpdateManifest& manifest) {
  const auto name = installerFileName(manifest.version);
  if (!name.ok()) return name.status();
  const PathStyle style = platform::pathStyle();
  std::string dir = joinPath({dataDir, "updates"}, style);
  std::string finalPath = joinPath({dir, *name}, style);
  return std::make_pair(std::move(dir), std::move(finalPath));
}

}  // namespace

Result<std::unique_ptr<platform::InstallerFile>> openVerifiedInstaller(const std::string& path,
                                                                       const std::string& sha256Hex,
                                                                       platform::InstallerUse use) {
  auto file = platform::openInstaller(path, use);
  if (!file.ok()) return file.status();
  auto hasher = Sha256::start();
  if (!hasher.ok()) return hasher.status();
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const Result<std::size_t> n = (*file)->read(buffer.data(), buffer.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    hasher->update(std::string_view(buffer.data(), *n));
  }
  if (!digestMatches(hasher->digest(), sha256Hex)) {
    return Status::Error("installer changed since its download: " + path +
                         " no longer has the digest it was checked with");
  }
  return std::move(*file);
}

std::optional<std::string> findVerifiedInstaller(const std::string& dataDir,
                                                 const UpdateManifest& manifest) {
  const auto location = installerLocation(dataDir, manifest);
  if (!location.ok() || !platform::pathExists(location->second)) return std::nullopt;
  if (!openVerifiedInstaller(location->second, manifest.sha256, platform::InstallerUse::check)
           .ok()) {
    return std::nullopt;
  }
  return location->second;
}

Result<std::string> downloadInstaller(const std::string& dataDir, const UpdateManifest& manifest,
                                      const DownloadLimits& limits) {
  const auto location = installerLocation(dataDir, manifest);
  if (!location.ok()) return location.status();
  const std::string& dir = location->first;
  const std::string& finalPath = location->second;
  const std::string partPath = finalPath + ".part";

  auto hasher = Sha256::start();
  if (!hasher.ok()) return hasher.status();
  const auto deadline = std::chrono::steady_clock::now() + limits.totalTime;
  InstallerReceiver receiver(dir, partPath, std::move(*hasher), limits, deadline);

  platform::HttpRequest request;
  request.url = manifest.url;
  request.deadline = deadline;
  request.idleTimeout = limits.idleTimeout;
  const Status transfer = platform::httpGet(
      request, [&](const platform::HttpResponseHead& h) { return receiver.onHead(h); },
      [&](std::string_view piece) { return receiver.onData(piece); });

  if (Status s = receiver.finish(transfer); !s.ok()) return s;
  if (!digestMatches(receiver.digest(), manifest.sha256)) {
    (void)platform::removeFile(partPath);
    return Status::Error("update checksum mismatch");
  }
  return publishInstaller(partPath, finalPath);
}

}  // namespace kb::updater
