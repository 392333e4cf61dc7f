// Fuzz target "manifest": the update feed reader, then verification of what it read against a
// fixed key, the public key of RFC 8032's first test vector, so that wrong signatures, odd
// base64, addresses and versions all reach the verifier. A manifest that carries no signature is
// signed here with that key's seed first, so that the accepting path is reached too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_check.h"
#include "updater/manifest.h"
#include "updater/signing.h"

namespace {

using namespace kb::updater;

const kb::Bytes& seed() {
  static const kb::Bytes bytes =
      *kb::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return bytes;
}

const std::string& publicKey() {
  static const std::string text = kb::base64Encode(
      *kb::hexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  return text;
}

constexpr std::string_view kNotHttps = "update URL must use HTTPS";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = readManifest(text);
  if (!manifest.ok()) {
    FUZZ_CHECK(manifest.message().rfind("invalid update manifest: ", 0) == 0);
    return 0;
  }
  const UpdateManifest& m = *manifest;

  // Only the first value counts; the same fields written out as a feed read back unchanged.
  const auto extended = readManifest(std::string(text) + "}]\x01");
  FUZZ_CHECK(extended.ok() && *extended == m);
  const auto written = manifestJson(m);
  FUZZ_CHECK(written.ok());  // every field came out of the JSON reader: valid UTF-8
  const auto reread = readManifest(*written);
  FUZZ_CHECK(reread.ok() && *reread == m);

  const bool acceptable = acceptableInstallerAddress(m.url);
  const kb::Status verdict = verifyManifest(m.version, m.url, m.sha256, m.signature, publicKey());
  FUZZ_CHECK((verdict.message() == kNotHttps) == !acceptable);
  FUZZ_CHECK(verdict.message() != "invalid update public key");
  if (verdict.ok()) {
    // Only the key's own signature of these fields verifies.
    const auto genuine = ed25519Sign(seed(), signedMessage(m.version, m.url, m.sha256));
    const auto given = kb::base64Decode(m.signature);
    FUZZ_CHECK(genuine.ok() && given.ok() && *genuine == *given);
  }

  if (m.signature.empty()) {
    const auto signedOne = signManifest(seed(), m.version, m.url, m.sha256);
    FUZZ_CHECK(signedOne.ok());
    const kb::Status good = verifyManifest(signedOne->version, signedOne->url, signedOne->sha256,
                                           signedOne->signature, publicKey());
    FUZZ_CHECK(good.ok() == acceptable);
    if (acceptable) {
      // The signature covers the version: it does not carry over to another one.
      const kb::Status moved = verifyManifest(signedOne->version + "1", signedOne->url,
                                              signedOne->sha256, signedOne->signature, publicKey());
      FUZZ_CHECK(moved.message() == "invalid manifest signature");
    }
  }
  return 0;
}
