/*
 * Checks Ed25519 verification and streaming SHA-256 against known answers, then feeds the verifier
 * altered, malformed and out-of-range input that it has to refuse. Test data is kept as hex text
 * and decoded to bytes just before use. Keys and signatures derived from the seeds are compared
 * with the published ones, so signing and verifying are held to the same vectors. The refusal
 * tests start from a vector that verifies and change one thing at a time, so a refusal can be
 * traced to that change.
 */
#include "updater/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "updater/signing.h"

namespace kb::updater {
namespace {

// A malformed literal is recorded as a failure showing its text, and the test goes on with empty
// bytes instead of reading an empty optional.
Bytes hex(std::string_view s) {
  auto b = hexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// Returns an owning copy. Passed straight to ed25519Verify it outlives the call, but a string_view
// kept from it would dangle.
std::string view(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 8032 section 7.1, tests 1, 2, 3 and SHA(abc).
struct Vector {
  const char* seed;
  const char* publicKey;
  // Hex like the other fields: "af82" stands for two bytes, not four characters.
  const char* message;
  // R is the first 32 bytes and S the last 32; the literals below are split at that point.
  const char* signature;
};
const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, Rfc8032VectorsVerifyAndAreReproducedFromTheSeed) {
  for (const auto& v : kVectors) {
    const Bytes key = hex(v.publicKey), sig = hex(v.signature), msg = hex(v.message);
    EXPECT_TRUE(ed25519Verify(key.data(), key.size(), view(msg), sig.data(), sig.size()))
        << v.publicKey;

    // Ed25519 signing is deterministic, so the signature can be compared byte for byte.
    const auto derived = ed25519PublicKey(hex(v.seed));
    ASSERT_TRUE(derived.ok()) << derived.message();
    EXPECT_EQ(*derived, key);
    const auto signature = ed25519Sign(hex(v.seed), view(msg));
    ASSERT_TRUE(signature.ok()) << signature.message();
    EXPECT_EQ(*signature, sig);
  }
}

TEST(Ed25519Test, RefusesAlteredInputs) {
  // This vector has a two-byte message, so m[1] exists and dropping a byte still leaves one.
  const Vector& v = kVectors[2];
  const Bytes key = hex(v.publicKey), sig = hex(v.signature), msg = hex(v.message);
  auto verifies = [&](const Bytes& k, const Bytes& m, const Bytes& s) {
    return ed25519Verify(k.data(), k.size(), view(m), s.data(), s.size());
  };
  // The first and last bytes of R, then of S. Flipping the low bit of byte 63 turns 0x0a into
  // 0x0b, still under the top byte 0x10 of L, so that case passes the range check and must fail in
  // the signature equation itself.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    Bytes s = sig;
    s[i] ^= 0x01;
    EXPECT_FALSE(verifies(key, msg, s)) << "signature byte " << i;
  }
  Bytes m = msg;
  m[1] ^= 0x80;
  EXPECT_FALSE(verifies(key, m, sig));
  EXPECT_FALSE(verifies(key, Bytes{msg[0]}, sig));
  // A well-formed key of another vector, so only the signature check can refuse it.
  EXPECT_FALSE(verifies(hex(kVectors[1].publicKey), msg, sig));
  // One byte short; the size checks refuse this and the next case before any key or signature byte
  // is read.
  EXPECT_FALSE(verifies(key, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(verifies(Bytes(key.begin(), key.end() - 1), msg, sig));
}

TEST(Ed25519Test, RefusesANonCanonicalS) {
  // S + L verifies the same equation; RFC 8032 requires S < L so signatures can't be altered.
  const Vector& v = kVectors[0];
  const Bytes key = hex(v.publicKey);
  Bytes sig = hex(v.signature);
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to S from the lowest byte up. The first step is 0x5f + 0xed = 0x14c: 0x4c is stored and
  // 1 carried.
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    const int sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The top bytes give 0x0b + 0x10 = 0x1b, so the sum fits; a carry out would mean a truncated
  // number was tested instead of S + L.
  ASSERT_EQ(carry, 0);
  EXPECT_FALSE(ed25519Verify(key.data(), key.size(), "", sig.data(), sig.size()));
}

TEST(Ed25519Test, KeysThatAreNoUsablePointFailWithoutHarm) {
  // Its S is in range, so the refusals below come from the keys.
  const Bytes sig = hex(kVectors[0].signature);
  const char* keys[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "0200000000000000000000000000000000000000000000000000000000000000",
      "0500000000000000000000000000000000000000000000000000000000000080",  // small y, sign bit
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2 (y = p-1)
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0000000000000000000000000000000000000000000000000000000000000040",  // an unrelated key
  };
  // The first five keys are stopped by keySafeToDecode; the last three pass it and are left to
  // libgcrypt to refuse.
  for (const char* k : keys) {
    const Bytes key = hex(k);
    EXPECT_FALSE(ed25519Verify(key.data(), key.size(), "", sig.data(), sig.size())) << k;
  }
}

TEST(Ed25519Test, SeedsMustHave32Bytes) {
  // One byte too short, then one too long.
  EXPECT_FALSE(ed25519PublicKey(Bytes(31, 1)).ok());
  EXPECT_FALSE(ed25519Sign(Bytes(33, 1), "m").ok());
  const auto seed = newEd25519Seed();
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(seed->size(), 32u);
  const auto key = ed25519PublicKey(*seed);
  const auto sig = ed25519Sign(*seed, "message");
  ASSERT_TRUE(key.ok() && sig.ok());
  EXPECT_TRUE(ed25519Verify(key->data(), key->size(), "message", sig->data(), sig->size()));
}

TEST(Sha256Test, StreamsToTheKnownDigests) {
  struct Case {
    std::string data;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto whole = Sha256::start();
    ASSERT_TRUE(whole.ok());
    whole->update(c.data);
    Sha256Digest d = whole->digest();
    EXPECT_EQ(hexEncode(d.data(), d.size()), c.digest);

    // The same bytes in uneven pieces give the same digest.
    auto pieces = Sha256::start();
    ASSERT_TRUE(pieces.ok());
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40, 121 and so on, crossing SHA-256's 64-byte blocks at odd places.
    // The last may ask for too much: at 18 of 56 bytes, substr cuts 40 to 38, and at = 58 ends the
    // loop.
    for (std::size_t n = 1; at < c.data.size(); n = n * 3 + 1) {
      pieces->update(std::string_view(c.data).substr(at, n));
      at += n;
    }
    d = pieces->digest();
    EXPECT_EQ(hexEncode(d.data(), d.size()), c.digest);
  }
}

}  // namespace
}  // namespace kb::updater
