// The installer download: fetches the installer an accepted manifest names into the `updates`
// directory of the data directory, hashing it while it is written, and gives it its final name
// only once its SHA-256 digest matches the manifest's. A file with the final name therefore
// always holds a complete, verified installer.
// Runs on the calling thread; callers make sure that two downloads never run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "platform/desktop.h"
#include "updater/manifest.h"

namespace kb::updater {

struct DownloadLimits {
  // Fails when no byte of the response arrives for this long.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // The request, the response and the whole copy must end within this time.
  std::chrono::milliseconds totalTime = std::chrono::hours(2);
  // Body bytes read at most, counted as they arrive; a longer body is cut there without an
  // error of its own, and then fails the digest test.
  std::uint64_t maxBytes = std::uint64_t{2} << 30;
  // When set and true, the transfer stops at the next piece of the body and the download fails.
  const std::atomic<bool>* cancelled = nullptr;
};

// The installer's name in `updates`: "Kestrelbay-<version>.exe" on both systems, the name that
// tools watching the folder know (on Linux the file is the self-extracting archive all the same;
// the release layout, cmake/release-layout.json, holds the name). Or checkVersionText's error
// (updater/version.h) when the version breaks the rule for a version's text.
Result<std::string> installerFileName(std::string_view version);

// Downloads the installer of the manifest (its version, URL and digest; the signature is not
// used) into `<dataDir>/updates`, and returns the installer's full path.
//  - The body streams to the name with ".part" added (directory 0700, file 0600, emptied
//    first) and into the digest in the same pass; it is never held in memory.
//  - A status other than 200 fails with "download returned <code and reason>" before anything
//    on disk is touched (no `updates` directory is made).
//  - A digest text that is not 64 hexadecimal digits, or a digest that differs, fails with
//    "update checksum mismatch".
//  - On every failure of the copy or the digest the partial file is deleted; the final file is
//    only replaced by a complete, matching download. On POSIX the installer is made executable
//    for its owner, since the update runs it directly.
//  - Transport, deadline, idle, directory, file and rename failures return the platform's error.
Result<std::string> downloadInstaller(const std::string& dataDir, const UpdateManifest& manifest,
                                      const DownloadLimits& limits = {});

// Opens the installer at `path` for `use` and reads it whole, checking that its bytes still have
// the SHA-256 digest (64 hexadecimal digits, either case). What was read stays held from that
// check to its launch (platform::openInstaller), so what starts is exactly what was checked.
// Fails with
// "installer changed since its download: ..." when the bytes differ, or with the platform's
// error when the file can't be opened or read; the caller decides what becomes of the file.
Result<std::unique_ptr<platform::InstallerFile>> openVerifiedInstaller(const std::string& path,
                                                                       const std::string& sha256Hex,
                                                                       platform::InstallerUse use);

// The path of the installer of the manifest's version already in `<dataDir>/updates`, when that
// file's bytes have the manifest's digest: a check that finds it needs no download. nullopt when
// there is none, or it differs, or it can't be read.
std::optional<std::string> findVerifiedInstaller(const std::string& dataDir,
                                                 const UpdateManifest& manifest);

}  // namespace kb::updater
