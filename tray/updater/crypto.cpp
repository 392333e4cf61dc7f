#include "updater/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "updater/gcrypt_sexp.h"

namespace kb::updater {
namespace {

// L, the order of the Ed25519 base point, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// p - 1, the y coordinate of the order-2 point, little-endian.
constexpr std::uint8_t kPrimeMinusOne[32] = {
    0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// True when the little-endian 256-bit number a is smaller than b.
bool lessThan(const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// libgcrypt 1.10 aborts the whole process while decoding a public key whose point has a
// coordinate below 2^192 (its fixed-size field multiplication meets a shorter number): the keys
// with y below 2^192 (the identity and the order-4 points among them) and the order-2 point
// (x = 0, y = p - 1). A key made from a random seed is never like that, so such keys are refused
// here, before they reach the library.
bool keySafeToDecode(const std::uint8_t* key) {
  std::uint8_t y[32];
  std::copy(key, key + 32, y);
  y[31] &= 0x7f;  // the top bit holds the sign of x
  bool highBytesZero = true;
  for (int i = 24; i < 32; ++i) highBytesZero = highBytesZero && y[i] == 0;
  if (highBytesZero) return false;
  return !std::equal(y, y + 32, kPrimeMinusOne);
}

}  // namespace

Status initCrypto() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return;
    // The program holds no secret keys: no locked memory pool, no warnings about it.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    ok = true;
  });
  if (!ok) {
    return Status::Error(std::string("libgcrypt ") + GCRYPT_VERSION +
                         " or newer is needed, found " + gcry_check_version(nullptr));
  }
  return Status::Ok();
}

struct Sha256::State {
  gcry_md_hd_t hd = nullptr;
  ~State() {
    if (hd) gcry_md_close(hd);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  if (Status s = initCrypto(); !s.ok()) return s;
  auto state = std::make_unique<State>();
  if (gcry_error_t err = gcry_md_open(&state->hd, GCRY_MD_SHA256, 0)) {
    return Status::Error(std::string("cannot start SHA-256: ") + gcry_strerror(err));
  }
  return Sha256(std::move(state));
}

void Sha256::update(std::string_view data) { gcry_md_write(state_->hd, data.data(), data.size()); }

Sha256Digest Sha256::digest() const {
  Sha256Digest out;
  // gcry_md_read finalises its handle, so read from a copy and keep this one open.
  gcry_md_hd_t copy = nullptr;
  if (gcry_md_copy(&copy, state_->hd) != 0) {
    out.fill(0);
    return out;
  }
  const unsigned char* d = gcry_md_read(copy, GCRY_MD_SHA256);
  std::copy(d, d + kSha256Size, out.begin());
  gcry_md_close(copy);
  return out;
}

bool ed25519Verify(const std::uint8_t* publicKey, std::size_t publicKeySize,
                   std::string_view message, const std::uint8_t* signature,
                   std::size_t signatureSize) {
  if (!initCrypto().ok()) return false;
  if (publicKeySize != kEd25519PublicKeySize || signatureSize != kEd25519SignatureSize) {
    return false;
  }
  if (!keySafeToDecode(publicKey)) return false;
  // RFC 8032 5.1.7: S must be below L. libgcrypt accepts S + L, which would let anyone derive a
  // second valid signature from a first one.
  if (!lessThan(signature + 32, kGroupOrder)) return false;

  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKeySize), publicKey) != 0) {
    return false;
  }
  const Sexp key(raw);
  if (buildEddsaMessage(&raw, message) != 0) return false;
  const Sexp data(raw);
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature, 32,
                      signature + 32) != 0) {
    return false;
  }
  const Sexp sig(raw);
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace kb::updater
