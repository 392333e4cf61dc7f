// SHA-256 and Ed25519 verification through libgcrypt. The library is initialised once, on first
// use, from whichever thread gets there first; every function here is safe on any thread, and a
// Sha256 object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/status.h"

namespace kb::updater {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// Initialises libgcrypt once (version check, no secure memory, initialisation finished).
// Fails when the linked library is older than the headers the program was built with.
Status initCrypto();

// A streaming SHA-256 computation.
class Sha256 {
 public:
  static Result<Sha256> start();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  // The digest of everything added so far; further updates continue from there.
  Sha256Digest digest() const;

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Pure Ed25519 (RFC 8032: no pre-hashing, no context). True only for a valid signature of the
// message by the key. A key or signature of the wrong length, a key that is not a usable curve
// point and a signature whose S is not reduced (S >= L) all give false.
bool ed25519Verify(const std::uint8_t* publicKey, std::size_t publicKeySize,
                   std::string_view message, const std::uint8_t* signature,
                   std::size_t signatureSize);

}  // namespace kb::updater
