// Helpers shared by the updater's tests: the test key, signed manifests, the menu as the
// updater sets it (header-only; for test programs only).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "updater/crypto.h"
#include "updater/manifest.h"
#include "updater/signing.h"

namespace kb::updater::testing {

// The name the program gives the installer of `version` in updates/, on both systems (on Linux
// the file is the self-extracting archive, under the name that tools watching the folder know).
inline std::string downloadedName(const std::string& version) {
  return "Kestrelbay-" + version + ".exe";
}

// The key pair of RFC 8032's first test vector: public, well known, and never a release key.
inline Bytes testSeed() {
  return *hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}
inline std::string testPublicKey() {
  return base64Encode(
      *hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

inline std::string sha256Hex(std::string_view data) {
  auto h = Sha256::start();
  EXPECT_TRUE(h.ok()) << h.message();
  h->update(data);
  const Sha256Digest d = h->digest();
  return hexEncode(d.data(), d.size());
}

inline UpdateManifest signedManifest(const std::string& version, const std::string& url,
                                     const std::string& sha256) {
  auto m = signManifest(testSeed(), version, url, sha256);
  EXPECT_TRUE(m.ok()) << m.message();
  return m.ok() ? *m : UpdateManifest{};
}

// The manifest as the feed's JSON text.
inline std::string feedJson(const UpdateManifest& m) {
  auto text = manifestJson(m);
  EXPECT_TRUE(text.ok()) << text.message();
  return text.ok() ? *text : std::string();
}

// Records every call of the setMenu callback; safe on any thread.
class MenuRecorder {
 public:
  struct Entry {
    std::string label;
    bool enabled;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
      return os << "{\"" << e.label << "\", " << (e.enabled ? "enabled" : "disabled") << "}";
    }
  };
  auto callback() {
    return [this](const std::string& label, bool enabled) {
      std::lock_guard lock(mu_);
      entries_.push_back({label, enabled});
    };
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  Entry last() const {
    std::lock_guard lock(mu_);
    return entries_.empty() ? Entry{"<none>", false} : entries_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kb::updater::testing
