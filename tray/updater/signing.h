// Ed25519 signing from a 32-byte private seed (RFC 8032), for the release tool and for tests
// that need signed manifests. The program itself only verifies (crypto.h) and calls nothing here.
// Safe on any thread.
#pragma once

#include <string_view>

#include "base/status.h"
#include "base/text.h"
#include "updater/manifest.h"

namespace kb::updater {

inline constexpr std::size_t kEd25519SeedSize = 32;

// A new private seed from the system's cryptographic random source.
Result<Bytes> newEd25519Seed();

// The 32-byte public key that belongs to the seed.
Result<Bytes> ed25519PublicKey(const Bytes& seed);

// The 64-byte pure Ed25519 signature (R || S) of the message.
Result<Bytes> ed25519Sign(const Bytes& seed, std::string_view message);

// A manifest for the version, installer address and digest, signed with the seed: the
// signature covers signedMessage() (the digest in lower case) and is given in standard base64.
// The digest is kept as given.
Result<UpdateManifest> signManifest(const Bytes& seed, std::string version, std::string url,
                                    std::string sha256);

}  // namespace kb::updater
