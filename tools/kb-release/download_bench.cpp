// kb-download-bench: the update check's throughput, from the feed request to a verified
// installer in `updates`.
//
//   kb-download-bench [--size BYTES] [--serve]
//
// Serves a signed feed and a generated installer of the given size (default 1 GiB; made while
// it is sent, never stored) from the loopback test server, runs one update check (feed,
// signature, then the installer streamed to disk and hashed in one pass and checked against its
// digest), and prints one "name value" line per figure: size, seconds, MiB/s and the process's
// peak resident memory before and after the check. A small download first loads the HTTP
// client, as the tray's first check does, so that the figures are the check's own. With --serve it
// then prints the URL and digest and keeps serving the same bytes until standard input ends, so a
// script can time other clients on them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"
#include "updater/core_updater.h"
#include "updater/crypto.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/signing.h"

namespace {

using namespace kb;

constexpr std::size_t kBlockSize = 1 << 20;

// One megabyte of pseudo-random bytes, repeated: byte i of the body is block[i % size].
const std::string& block() {
  static const std::string b = [] {
    std::string s(kBlockSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return s;
  }();
  return b;
}

void generate(std::uint64_t offset, char* out, std::size_t size) {
  const std::string& b = block();
  while (size > 0) {
    const std::size_t at = static_cast<std::size_t>(offset % kBlockSize);
    const std::size_t n = std::min(size, kBlockSize - at);
    std::copy(b.data() + at, b.data() + at + n, out);
    out += n, offset += n, size -= n;
  }
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = std::uint64_t{1} << 30;
  bool serve = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      size = std::stoull(argv[++i]);
    } else if (arg == "--serve") {
      serve = true;
    } else {
      std::cerr << "usage: kb-download-bench [--size BYTES] [--serve]\n";
      return 2;
    }
  }

  // The expected digest, computed beforehand from the same generator.
  auto hash = updater::Sha256::start();
  if (!hash.ok()) {
    std::cerr << hash.message() << "\n";
    return 1;
  }
  for (std::uint64_t at = 0; at < size; at += kBlockSize) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size - at));
    std::string piece(n, '\0');
    generate(at, piece.data(), n);
    hash->update(piece);
  }
  const updater::Sha256Digest digest = hash->digest();
  const std::string digestHex = hexEncode(digest.data(), digest.size());

  test::HttpTestServer server;
  server.route("/Kestrelbay-bench.exe", test::HttpRoute::generated(size, generate));
  test::TempDir dataDir;

  // Warm-up: the HTTP client loaded and set up once, as it is in the tray before any download.
  const std::string warm(64 * 1024, 'w');
  server.route("/warm.exe", test::HttpRoute(warm));
  auto warmHash = updater::Sha256::start();
  if (!warmHash.ok()) return 1;
  warmHash->update(warm);
  const updater::Sha256Digest warmDigest = warmHash->digest();
  const auto warmed = updater::downloadInstaller(
      dataDir.path(),
      {"0.0.0-warm", server.url("/warm.exe"), hexEncode(warmDigest.data(), warmDigest.size()), ""});
  if (!warmed.ok()) {
    std::cerr << "warm-up download failed: " << warmed.message() << "\n";
    return 1;
  }
  std::remove(warmed->c_str());

  // A feed signed with RFC 8032's first test key (public; never a release key).
  const Bytes seed = *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto publicKey = updater::ed25519PublicKey(seed);
  const auto manifest =
      updater::signManifest(seed, "9.9.9", server.url("/Kestrelbay-bench.exe"), digestHex);
  if (!publicKey.ok() || !manifest.ok()) {
    std::cerr << "cannot sign the bench feed\n";
    return 1;
  }
  const auto feed = updater::manifestJson(*manifest);
  if (!feed.ok()) return 1;
  server.route("/feed.json", test::HttpRoute(*feed));
  updater::UpdaterConfig config;
  config.feedUrl = server.url("/feed.json");
  config.appVersion = "1.0.2";
  config.publicKey = base64Encode(*publicKey);
  config.dataDir = [dir = dataDir.path()] { return dir; };
  auto updater = updater::newCoreUpdater(config, nullptr);

  const double rssBefore = peakRssMiB();
  const auto started = std::chrono::steady_clock::now();
  const Status checked = updater->check();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rssAfter = peakRssMiB();
  const auto name = updater::installerFileName("9.9.9");
  if (!checked.ok() || !updater->readyVersion() || !name.ok()) {
    std::cerr << "update check failed: " << checked.message() << "\n";
    return 1;
  }
  std::remove(joinPath({dataDir.path(), "updates", *name}, platform::pathStyle()).c_str());

  std::printf("size_bytes %llu\n", static_cast<unsigned long long>(size));
  std::printf("updater_seconds %.3f\n", seconds);
  std::printf("updater_mib_per_s %.1f\n", static_cast<double>(size) / (1 << 20) / seconds);
  std::printf("peak_rss_mib_before %.1f\n", rssBefore);
  std::printf("peak_rss_mib_after %.1f\n", rssAfter);
  if (serve) {
    std::printf("url %s\n", manifest->url.c_str());
    std::printf("sha256 %s\n", digestHex.c_str());
  }
  std::fflush(stdout);
  if (serve) {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  }
  return 0;
}
