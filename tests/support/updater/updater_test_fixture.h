// The core updater's and the update worker's tests share this: an updater against a release
// server of the test's own, the rest of the program as an installation sees it, and what the
// tests read and set inside the updater (header-only; for test programs only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"
#include "support/updater/test_support.h"
#include "updater/core_updater.h"

namespace kb::updater {

// What the tests set and read inside the core updater (its friend).
class CoreUpdaterTestAccess {
 public:
  static void setState(CoreUpdater& u, UpdaterState state, std::string message) {
    u.setState(state, std::move(message));
  }
  // The path of the verified installer held; empty when none is.
  static std::string installer(const CoreUpdater& u) { return u.heldInstaller().path; }
};

namespace testing {

inline constexpr char kInstallerBody[] = "MZ installer of 1.0.3";

class CoreUpdaterTest : public ::testing::Test {
 protected:
  CoreUpdaterTest() {
    config_.feedUrl = server_.url("/feed.json");
    config_.appVersion = "1.0.2";
    config_.publicKey = testing::testPublicKey();
    config_.dataDir = [path = dir_.path()] { return path; };
  }

  std::shared_ptr<CoreUpdater> make() { return newCoreUpdater(config_, menu_.callback()); }

  // Serves a correctly signed feed offering the version, and its installer.
  void offer(const std::string& version, const std::string& installer = kInstallerBody) {
    server_.route("/i.exe", test::HttpRoute(installer));
    serveFeed(
        testing::signedManifest(version, server_.url("/i.exe"), testing::sha256Hex(installer)));
  }
  void serveFeed(const UpdateManifest& m) {
    server_.route("/feed.json", test::HttpRoute(testing::feedJson(m)));
  }

  std::string updatesDir() const { return dir_.file("updates"); }
  std::string installerPath(const std::string& version) const {
    return joinPath({updatesDir(), downloadedName(version)}, platform::pathStyle());
  }

  test::TempDir dir_;
  test::HttpTestServer server_;
  UpdaterConfig config_;
  MenuRecorder menu_;
};

inline std::string installerOf(const std::shared_ptr<CoreUpdater>& u) {
  return CoreUpdaterTestAccess::installer(*u);
}

inline PublicUpdateStatus statusOf(std::string state, std::optional<std::string> available = {},
                                   std::optional<std::string> message = {}) {
  return {std::move(state), "1.0.2", std::move(available), std::move(message)};
}

// What activation sees of the rest of the program, with the answers a test chooses.
class FakeHost final : public ActivationHost {
 public:
  Readiness answer{true, {}};
  bool stops = true;
  Status launch;
  std::vector<std::string>
      calls;  // in order: "readiness", "stop <limit>", "launch <arguments>", "end"
  // When set, each readiness question waits until it returns true (bounded by the test's wait).
  std::function<void()> beforeAnswer;

  Readiness readiness() override {
    record("readiness");
    if (beforeAnswer) beforeAnswer();
    return answer;
  }
  bool stopServer(std::chrono::milliseconds limit) override {
    record("stop " + std::to_string(limit.count()));
    return stops;
  }
  Status launchInstaller(platform::InstallerFile& /*installer*/,
                         const std::vector<std::string>& arguments) override {
    std::string call = "launch";
    for (const std::string& a : arguments) call += " " + a;
    record(std::move(call));
    return launch;
  }
  void endTray() override { record("end"); }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls.push_back(std::move(call));
  }
  mutable std::mutex mu_;
};

}  // namespace testing
}  // namespace kb::updater
