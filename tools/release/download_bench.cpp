// kb-download-bench: download-and-verify throughput of the installer download.
//
//   kb-download-bench [--size BYTES] [--serve]
//
// Serves a generated installer of the given size (default 1 GiB; made while it is sent, never
// stored) from the loopback test server, downloads it with downloadInstaller into a temporary
// data directory (streamed to disk and hashed in one pass, then checked against its digest),
// and prints one "name value" line per figure: size, seconds, MiB/s and the process's peak
// resident memory before and after. With --serve it then prints the URL and digest and keeps
// serving the same bytes until standard input ends, so a script can time other clients on them.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/text.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "updater/crypto.h"
#include "updater/download.h"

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
  const updater::UpdateManifest manifest{"0.0.0-bench", server.url("/Kestrelbay-bench.exe"),
                                         digestHex, ""};

  const double rssBefore = peakRssMiB();
  const auto started = std::chrono::steady_clock::now();
  const auto path = updater::downloadInstaller(dataDir.path(), manifest);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rssAfter = peakRssMiB();
  if (!path.ok()) {
    std::cerr << "download failed: " << path.message() << "\n";
    return 1;
  }
  std::remove(path->c_str());

  std::printf("size_bytes %llu\n", static_cast<unsigned long long>(size));
  std::printf("updater_seconds %.3f\n", seconds);
  std::printf("updater_mib_per_s %.1f\n", static_cast<double>(size) / (1 << 20) / seconds);
  std::printf("peak_rss_mib_before %.1f\n", rssBefore);
  std::printf("peak_rss_mib_after %.1f\n", rssAfter);
  if (serve) {
    std::printf("url %s\n", manifest.URL.c_str());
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
