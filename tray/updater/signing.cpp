/*
 * Derives Ed25519 public keys and signatures from a seed with libgcrypt and builds signed update
 * manifests. Deriving and signing both first turn the seed into a private-key s-expression, the
 * step that initializes the library and checks the seed's length. Failures of libgcrypt come back
 * as a Status with its error text.
 */
#include "updater/signing.h"

#include <gcrypt.h>

#include <memory>
#include <string>

#include "platform/system.h"
#include "updater/crypto.h"
#include "updater/gcrypt_sexp.h"

namespace kb::updater {
namespace {

Status gcryptError(const char* what, gcry_error_t err) {
  return Status::Error(std::string(what) + ": " + gcry_strerror(err));
}

Result<Sexp> privateKey(const Bytes& seed) {
  if (Status s = initCrypto(); !s.ok()) return s;
  if (seed.size() != kEd25519SeedSize) {
    return Status::Error("an Ed25519 private seed has 32 bytes, not " +
                         std::to_string(seed.size()));
  }
  gcry_sexp_t raw = nullptr;
  // The %b format reads an int length and then a pointer from the variable arguments, so the
  // size_t has to be cast.
  if (gcry_error_t err =
          gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                          static_cast<int>(seed.size()), seed.data())) {
    return gcryptError("cannot build the private key", err);
  }
  return Sexp(raw);
}

// The value of the named element of an s-expression as bytes.
Result<Bytes> element(gcry_sexp_t in, const char* name) {
  // The search goes into nested lists, so the whole signature expression can be passed in.
  const Sexp found(gcry_sexp_find_token(in, name, 0));
  if (!found) return Status::Error(std::string("no \"") + name + "\" in the signature");
  std::size_t size = 0;
  // Item 0 is the name and item 1 the value. The pointer leads into found, so the bytes are copied
  // out before found goes.
  const char* data = gcry_sexp_nth_data(found.get(), 1, &size);
  if (data == nullptr) return Status::Error(std::string("empty \"") + name + "\"");
  return Bytes(data, data + size);
}

}  // namespace

Result<Bytes> newEd25519Seed() {
  Bytes seed(kEd25519SeedSize);
  if (Status s = platform::randomBytes(seed.data(), seed.size()); !s.ok()) return s;
  return seed;
}

Result<Bytes> ed25519PublicKey(const Bytes& seed) {
  auto key = privateKey(seed);
  if (!key.ok()) return key.status();
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t err = gcry_mpi_ec_new(&ctx, key->get(), nullptr)) {
    return gcryptError("cannot load the private key", err);
  }
  // The key holds only the secret d; asking for q makes libgcrypt compute the public point, here
  // in EdDSA's compressed encoding. The 1 asks for a copy, which stays valid after the context is
  // released.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (q == nullptr) return Status::Error("cannot derive the public key");
  unsigned int bits = 0;
  const auto* data = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
  // Stays an error unless q has exactly the expected length. The bytes are copied before q is
  // released because data points into it.
  Result<Bytes> out = Status::Error("the derived public key has " + std::to_string(bits) + " bits");
  if (data != nullptr && bits == 8 * kEd25519PublicKeySize) out = Bytes(data, data + bits / 8);
  gcry_mpi_release(q);
  return out;
}

Result<Bytes> ed25519Sign(const Bytes& seed, std::string_view message) {
  auto key = privateKey(seed);
  if (!key.ok()) return key.status();
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = buildEddsaMessage(&raw, message)) {
    return gcryptError("cannot build the message", err);
  }
  const Sexp data(raw);
  if (gcry_error_t err = gcry_pk_sign(&raw, data.get(), key->get())) {
    return gcryptError("cannot sign", err);
  }
  const Sexp sig(raw);
  auto r = element(sig.get(), "r");
  if (!r.ok()) return r.status();
  auto s = element(sig.get(), "s");
  if (!s.ok()) return s.status();
  if (r->size() != 32 || s->size() != 32) return Status::Error("unexpected signature size");
  Bytes out = std::move(*r);
  out.insert(out.end(), s->begin(), s->end());
  return out;
}

Result<UpdateManifest> signManifest(const Bytes& seed, std::string version, std::string url,
                                    std::string sha256) {
  // The signature must be made before the strings are moved into the manifest below.
  auto signature = ed25519Sign(seed, signedMessage(version, url, sha256));
  if (!signature.ok()) return signature.status();
  UpdateManifest m;
  m.version = std::move(version);
  m.url = std::move(url);
  m.sha256 = std::move(sha256);
  m.signature = base64Encode(*signature);
  return m;
}

}  // namespace kb::updater
