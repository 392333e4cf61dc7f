#include "updater/download.h"

#include <memory>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "platform/http.h"
#include "platform/system.h"
#include "updater/crypto.h"

namespace kb::updater {
namespace {

constexpr std::size_t kMaxVersionLength = 128;

bool fileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '+' || c == '_';
}

// The text with bytes outside printable ASCII written as \xHH, for an error message.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s.substr(0, kMaxVersionLength)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kMaxVersionLength) out += "...";
  return out;
}

}  // namespace

Result<std::string> installerFileName(std::string_view version) {
  bool safe = !version.empty() && version.size() <= kMaxVersionLength &&
              version.find("..") == std::string_view::npos;
  for (char c : version) safe = safe && fileNameChar(c);
  if (!safe) {
    return Status::Error("update version \"" + printable(version) +
                         "\" can't be part of a file name (allowed: up to 128 ASCII letters, "
                         "digits, \".\", \"-\", \"+\" and \"_\", without \"..\")");
  }
  return "Kestrelbay-" + std::string(version) + ".exe";
}

Result<std::string> downloadInstaller(const std::string& dataDir, const UpdateManifest& manifest,
                                      const DownloadLimits& limits) {
  const auto name = installerFileName(manifest.Version);
  if (!name.ok()) return name.status();
  const PathStyle style = platform::pathStyle();
  const std::string dir = joinPath({dataDir, "updates"}, style);
  const std::string finalPath = joinPath({dir, *name}, style);
  const std::string partPath = finalPath + ".part";

  auto hasher = Sha256::start();
  if (!hasher.ok()) return hasher.status();

  std::optional<platform::HttpResponseHead> head;
  std::unique_ptr<platform::WritableFile> file;
  Status localError;  // a failure on this side that stopped the transfer
  std::uint64_t received = 0;

  platform::HttpRequest request;
  request.url = manifest.URL;
  request.deadline = std::chrono::steady_clock::now() + limits.totalTime;
  request.idleTimeout = limits.idleTimeout;

  const Status transfer = platform::httpGet(
      request,
      [&](const platform::HttpResponseHead& h) {
        head = h;
        if (h.status != 200) return false;
        if (Status s = platform::makeDirectories(dir, 0700); !s.ok()) {
          localError = s;
          return false;
        }
        auto opened = platform::openForTruncate(partPath, 0600);
        if (!opened.ok()) {
          localError = opened.status();
          return false;
        }
        file = std::move(*opened);
        return true;
      },
      [&](std::string_view piece) {
        if (!file) return false;
        if (limits.cancelled && limits.cancelled->load()) {
          localError = Status::Error("the download was cancelled");
          return false;
        }
        const std::uint64_t room = limits.maxBytes - received;
        if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
        // The file first, then the digest: what is hashed has been handed to the file.
        if (Status s = file->write(piece); !s.ok()) {
          localError = s;
          return false;
        }
        hasher->update(piece);
        received += piece.size();
        return received < limits.maxBytes;
      });

  if (!head) {
    return transfer.ok() ? Status::Error("the download ended without a response") : transfer;
  }
  if (head->status != 200) return Status::Error("download returned " + head->statusText());
  if (!file) return localError;  // the directory or the partial file could not be made

  const Status closed = file->close();
  file.reset();
  const Status copy = !localError.ok() ? localError : transfer;
  if (!copy.ok()) {
    (void)platform::removeFile(partPath);
    return copy;
  }
  if (!closed.ok()) {
    (void)platform::removeFile(partPath);
    return closed;
  }

  const Sha256Digest actual = hasher->digest();
  const std::optional<Bytes> expected = hexDecode(manifest.SHA256);
  if (!expected || expected->size() != actual.size() ||
      !constantTimeEquals(expected->data(), actual.data(), actual.size())) {
    (void)platform::removeFile(partPath);
    return Status::Error("update checksum mismatch");
  }

  // Executable before it gets its final name, so that name never shows a file the update
  // can't run.
  if (Status s = platform::makeOwnerExecutable(partPath); !s.ok()) {
    (void)platform::removeFile(partPath);
    return s;
  }
  (void)platform::removeFile(finalPath);  // may fail, e.g. while the old installer runs
  if (Status s = platform::renameFile(partPath, finalPath); !s.ok()) return s;
  return finalPath;
}

}  // namespace kb::updater
