/*
 * Exercises the update manifest in both directions: JSON text is read into four text fields, the
 * fields are checked against a list of public keys, and they are written back as JSON. Tables of
 * cases drive the larger tests. Where a valid signature is needed it is made on the spot with a
 * test key, so that a refusal comes from the one thing a case changes. Messages are compared and
 * not just success, because they show which step refused: the address, then the keys, then the
 * signature text, then the signature itself.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "support/updater/test_support.h"

namespace kb::updater {
namespace {

using testing::signedManifest;
using testing::testPublicKey;

// Whole manifests are compared, so a field that the JSON does not give has to come out empty; a
// value leaking in from a nested object or from a second JSON value would show up as a difference.
TEST(ManifestReaderTest, ReadsTheFirstValueByItsRules) {
  struct Case {
    std::string json;
    // Given in the order version, url, sha256, signature. Members left out are empty strings, so
    // {} stands for a manifest with nothing in it.
    UpdateManifest expected;
  };
  // The long s case cannot be a raw string, since its bytes C5 BF are written as escapes. A hex
  // escape runs on for as long as hex digits follow; here it ends in time because "h" and "s" are
  // not hex digits.
  const Case cases[] = {
      {R"({"version":"1.0.3","url":"https://h/i.exe","sha256":"ab","signature":"c2ln"})",
       {"1.0.3", "https://h/i.exe", "ab", "c2ln"}},
      // letter case of keys does not matter; other keys are ignored, nested ones too
      {R"({"Version":"1","URL":"u","SHA256":"d","SiGnAtUrE":"s","extra":{"version":"no"},"list":[1,{"url":2}]})",
       {"1", "u", "d", "s"}},
      // LONG S and KELVIN SIGN fold to ASCII letters
      {"{\"\xC5\xBFha256\":\"d\",\"\xC5\xBFignature\":\"s\"}", {"", "", "d", "s"}},
      // the later of two keys counts, whatever their case; null empties a field
      {R"({"version":"1","VERSION":"2","url":"u","url":null})", {"2", "", "", ""}},
      {R"({"version":null})", {}},
      {"null", {}},
      {"{}", {}},
      // whatever follows the first value is not looked at
      {R"({"version":"1"} {"version":"2"} trailing garbage)", {"1", "", "", ""}},
      {" \r\n\t{\"version\":\"1\"}\n", {"1", "", "", ""}},
      // JSON escapes are undone
      {R"({"version":"1.0\u002e3","url":"https:\/\/h\/a b"})", {"1.0.3", "https://h/a b", "", ""}},
      // values of other types under other keys are fine
      {R"({"size":123,"ok":true,"none":null,"f":1.5,"version":"1"})", {"1", "", "", ""}},
  };
  for (const auto& c : cases) {
    const auto m = readManifest(c.json);
    // An ASSERT and not an EXPECT, because the next line dereferences the result and needs a value
    // there.
    ASSERT_TRUE(m.ok()) << c.json << ": " << m.message();
    EXPECT_EQ(*m, c.expected) << c.json;
  }
}

// Two kinds of refusal are told apart: text that does not parse, and text that parses but has the
// wrong shape. The second kind names the type that was found, and for a field also the key as the
// input spelled it, such as "URL" in capitals.
TEST(ManifestReaderTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string json;
    std::string error;  // a part of the message
  };
  // Byte FF occurs nowhere in valid UTF-8, so that case checks the encoding inside a string whose
  // JSON syntax is otherwise right. Both 103 and 1.5 must be reported as "a number", although a
  // JSON parser may deliver integers and fractions through different calls.
  const Case cases[] = {
      {"", "malformed JSON"},
      {"   ", "malformed JSON"},
      {"{", "malformed JSON"},
      {R"({"version":"1.0.3")", "malformed JSON"},
      {R"({"version":"1.0)", "malformed JSON"},
      {R"({"version" "1"})", "malformed JSON"},
      {R"({'version':'1'})", "malformed JSON"},
      {"{\"version\":\"\xFF\"}", "malformed JSON"},
      {R"([{"version":"1"}])", "is an array, not a JSON object"},
      {R"("1.0.3")", "is a string, not a JSON object"},
      {"42", "is a number, not a JSON object"},
      {"true", "is a boolean, not a JSON object"},
      {R"({"version":103})", "\"version\" must be a string, not a number"},
      {R"({"URL":true})", "\"URL\" must be a string, not a boolean"},
      {R"({"sha256":["ab"]})", "\"sha256\" must be a string, not an array"},
      {R"({"Signature":{"v":"x"}})", "\"Signature\" must be a string, not an object"},
      {R"({"version":1.5})", "\"version\" must be a string, not a number"},
  };
  for (const auto& c : cases) {
    const auto m = readManifest(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_NE(m.message().find(c.error), std::string::npos) << c.json << ": " << m.message();
    // rfind with position 0 can match only at the very start, so this is a "starts with" check: 0
    // means the prefix is there, npos that it is not.
    EXPECT_EQ(m.message().rfind("invalid update manifest: ", 0), 0u) << m.message();
    EXPECT_EQ(m.code(), StatusCode::invalid_argument) << c.json;
  }
}

// HTTPS is accepted for a public host, with its scheme in either case. Other schemes, even ftp,
// pass only when the host is the loopback address or localhost; a port or a user name beside that
// host makes no difference.
TEST(ManifestVerifyTest, AcceptsASignedManifest) {
  // 64 hex digits, the length of a SHA-256 digest of 32 bytes.
  const std::string digest(64, 'a');
  for (const std::string url :
       {"https://releases.example.org/Kestrelbay-1.0.3.exe", "HTTPS://releases.example.org/i.exe",
        "http://127.0.0.1/i.exe", "http://127.0.0.1:8443/i.exe", "ftp://localhost/i.exe",
        "http://localhost:1/i.exe", "http://user@127.0.0.1/i.exe"}) {
    // Signed again for each address, since the signature covers the address too; one signature
    // could not serve the whole list.
    const UpdateManifest m = signedManifest("1.0.3", url, digest);
    EXPECT_TRUE(verifyManifest(m.version, m.url, m.sha256, m.signature, testPublicKey()).ok())
        << url;
  }
}

// Each case breaks one thing, or two to show which is reported. Plain HTTP together with a bad key
// must still give the address message, which pins the address rule ahead of the key check.
TEST(ManifestVerifyTest, RefusesWithTheReasonOfTheFirstFailingStep) {
  // The digest must not start with "b": the "digest changed" case replaces its first character by
  // "b" and relies on that being a change. With "a" in front, the result differs in one digit and
  // keeps its 64 characters.
  const std::string digest = std::string(32, 'a') + std::string(32, 'b');
  const UpdateManifest good = signedManifest("1.0.3", "https://h.example/i.exe", digest);
  // Signs the address under test properly, so that the address rule is the only thing left that
  // can refuse it.
  auto resign = [&](const std::string& url) { return signedManifest("1.0.3", url, digest); };
  const std::string key = testPublicKey();
  // The same bytes with bit 0 of the last character before "=" set: no byte takes it.
  auto respelled = [](std::string text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The last character that carries data. A key of 32 bytes is 43 characters and one "=", and
    // its last character has 2 unused bits; a signature of 64 bytes is 86 characters and "==",
    // with 4 unused bits.
    char& c = text[text.find_last_not_of('=')];
    // Unused bits are zero in the usual spelling, so the index is even and setting bit 0 moves to
    // the next letter: "Q" at index 16 becomes "R" at 17. A lenient decoder would give the same
    // bytes for both, which is why the strict refusal needs a case.
    c = kAlphabet[kAlphabet.find(c) | 1];
    return text;
  };

  struct Case {
    std::string name;
    UpdateManifest m;
    std::string key;
    std::string error;  // exact, or empty for the base64 decoder's own text
  };
  // In "localhost as user" the host is what follows the "@", so the name in front must not count.
  // The encoded name shows that percent escapes are not undone for the comparison. Keys of 31 and
  // 33 bytes lie on either side of the right length; a well-formed key that simply does not match
  // gets past that check and fails at the signature instead.
  const Case cases[] = {
      // address rule, before the signature is looked at
      {"plain http", resign("http://releases.example.org/i.exe"), key, "update URL must use HTTPS"},
      {"plain http and a bad key", resign("http://releases.example.org/i.exe"), "bad",
       "update URL must use HTTPS"},
      {"LOCALHOST", resign("http://LOCALHOST/i.exe"), key, "update URL must use HTTPS"},
      {"IPv6 loopback", resign("http://[::1]/i.exe"), key, "update URL must use HTTPS"},
      {"other loopback", resign("http://127.0.0.2/i.exe"), key, "update URL must use HTTPS"},
      {"localhost as user", resign("http://localhost@evil.example/i.exe"), key,
       "update URL must use HTTPS"},
      {"encoded localhost", resign("http://%6Cocalhost/i.exe"), key, "update URL must use HTTPS"},
      {"empty url", resign(""), key, "update URL must use HTTPS"},
      {"relative url", resign("/i.exe"), key, "update URL must use HTTPS"},
      {"unparsable url", resign("https://h.example/a b"), key, "update URL must use HTTPS"},
      // the key
      {"key of 31 bytes", good, base64Encode(Bytes(31, 7)), "invalid update public key"},
      {"key of 33 bytes", good, base64Encode(Bytes(33, 7)), "invalid update public key"},
      {"key not base64", good, "not base64!", "invalid update public key"},
      {"empty key", good, "", "invalid update public key"},
      {"key spelled otherwise", good, respelled(key), "invalid update public key"},
      {"signature spelled otherwise",
       {good.version, good.url, good.sha256, respelled(good.signature)},
       key,
       "illegal base64 data: unused bits set before the padding"},
      {"key that is no point", good, base64Encode(Bytes(32, 0)), "invalid manifest signature"},
      {"another key", good,
       base64Encode(*hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")),
       "invalid manifest signature"},
      // tampering
      {"version changed",
       {"1.0.4", good.url, good.sha256, good.signature},
       key,
       "invalid manifest signature"},
      {"url changed",
       {good.version, good.url + "x", good.sha256, good.signature},
       key,
       "invalid manifest signature"},
      {"digest changed",
       {good.version, good.url, "b" + good.sha256.substr(1), good.signature},
       key,
       "invalid manifest signature"},
  };
  for (const auto& c : cases) {
    const Status s = verifyManifest(c.m.version, c.m.url, c.m.sha256, c.m.signature, c.key);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), c.error) << c.name;
  }
}

// Pins the exact bytes that are signed: version, address and digest joined by line feeds, with
// none at the end. Signer and verifier must build the same bytes, so a change here would
// invalidate signatures already made.
TEST(ManifestVerifyTest, SignatureCoversTheLowerCaseDigestAndNothingMore) {
  const std::string lower = std::string(32, 'a') + std::string(32, '0');
  // Differs from the lower-case digest in its first 32 characters only, as digits have no case.
  const std::string upper = std::string(32, 'A') + std::string(32, '0');
  const std::string url = "https://h.example/i.exe";
  const std::string key = testPublicKey();
  // Signs any text with the seed of the test key, going round the manifest helpers, so that a
  // message can be wrong in a chosen detail.
  auto signedOver = [](const std::string& message) {
    auto sig = ed25519Sign(testing::testSeed(), message);
    // ASSERT_TRUE is not possible here: it returns without a value, and this lambda has to return
    // a string.
    EXPECT_TRUE(sig.ok());
    return base64Encode(*sig);
  };

  // The manifest may give the digest in upper case: the message still carries lower case.
  const std::string good = signedOver("1.0.3\n" + url + "\n" + lower);
  EXPECT_TRUE(verifyManifest("1.0.3", url, upper, good, key).ok());
  EXPECT_TRUE(verifyManifest("1.0.3", url, lower, good, key).ok());

  // Here the signature covers the capitals exactly as the manifest gives them, and still fails,
  // because the verifier lowers the digest before it builds the message.
  const std::string overUpper = signedOver("1.0.3\n" + url + "\n" + upper);
  EXPECT_EQ(verifyManifest("1.0.3", url, upper, overUpper, key).message(),
            "invalid manifest signature");
  const std::string trailing = signedOver("1.0.3\n" + url + "\n" + lower + "\n");
  EXPECT_EQ(verifyManifest("1.0.3", url, lower, trailing, key).message(),
            "invalid manifest signature");
  // Checks the message builder directly, so that a failure above can be traced either to the
  // message or to the signature check.
  EXPECT_EQ(signedMessage("1.0.3", url, upper), "1.0.3\n" + url + "\n" + lower);
}

TEST(ManifestVerifyTest, SignatureTextMustBeStandardPaddedBase64Of64Bytes) {
  const std::string url = "https://h.example/i.exe";
  const std::string digest(64, 'f');
  const UpdateManifest m = signedManifest("1.0.3", url, digest);
  const std::string key = testPublicKey();
  // 64 bytes are 21 groups of three and one byte over: 21 * 4 + 4 = 88 characters, the last two of
  // them padding. The cuts at 86 below rely on this.
  ASSERT_EQ(m.signature.size(), 88u);
  ASSERT_EQ(m.signature.substr(86), "==");

  // Carriage returns and line feeds inside the text are skipped.
  const std::string wrapped = m.signature.substr(0, 40) + "\r\n" + m.signature.substr(40);
  EXPECT_TRUE(verifyManifest(m.version, url, digest, wrapped, key).ok());

  std::string urlSafe = m.signature;
  bool changed = false;
  for (char& c : urlSafe) {
    // The comma operator puts both assignments under the one if.
    if (c == '+') c = '-', changed = true;
    if (c == '/') c = '_', changed = true;
  }
  // A signature may happen to hold neither "+" nor "/". The URL-safe text would then equal the
  // valid one and be accepted, so a "-" is forced in.
  if (!changed) urlSafe[0] = '-';
  const std::string decoderErrors[] = {
      urlSafe,                                                   // URL-safe alphabet
      m.signature.substr(0, 86),                                 // without its closing "="
      m.signature + "=",                                         // extra padding
      m.signature.substr(0, 40) + " " + m.signature.substr(40),  // blank inside
  };
  for (const auto& sig : decoderErrors) {
    const Status s = verifyManifest(m.version, url, digest, sig, key);
    ASSERT_FALSE(s.ok()) << sig;
    // The expected text comes from the decoder itself, so the test holds whatever its wording is.
    // The next check makes sure that this wording is not the one for a wrong signature.
    EXPECT_EQ(s.message(), base64Decode(sig).message()) << sig;
    EXPECT_NE(s.message(), "invalid manifest signature");
  }

  // Valid base64 of the wrong length fails like a wrong signature.
  const auto raw = base64Decode(m.signature);
  for (std::size_t size : {std::size_t{0}, std::size_t{63}, std::size_t{65}}) {
    // A fresh copy each round, so that every size is cut or padded from the full 64 bytes and not
    // from the result of the round before.
    Bytes b = *raw;
    b.resize(size, 0);
    EXPECT_EQ(verifyManifest(m.version, url, digest, base64Encode(b), key).message(),
              "invalid manifest signature")
        << size;
  }
}

// The keys come as one string, separated by commas. The list is checked in full before any key is
// tried, and then one matching key is enough, wherever it stands.
TEST(ManifestVerifyTest, SeveralTrustedKeysAcceptASignatureOfAnyOfThem) {
  const std::string digest(64, 'c');
  const std::string url = "https://h.example/i.exe";
  // The public key for a seed of 32 equal bytes. signedBy uses the same seeds, so fill 1 signs for
  // key a and fill 2 for key b.
  auto keyOf = [](std::uint8_t fill) { return *ed25519PublicKey(Bytes(32, fill)); };
  const std::string test = testPublicKey();
  const std::string a = base64Encode(keyOf(1));
  const std::string b = base64Encode(keyOf(2));
  const std::string noPoint = base64Encode(Bytes(32, 0));
  const std::string shortKey = base64Encode(Bytes(31, 7));
  auto signedBy = [&](std::uint8_t fill, const std::string& at) {
    auto m = signManifest(Bytes(32, fill), "1.0.4", at, digest);
    EXPECT_TRUE(m.ok()) << m.message();
    // An empty manifest after a failed signing lets the test go on without dereferencing an error;
    // the EXPECT above has already recorded the failure.
    return m.ok() ? *m : UpdateManifest{};
  };
  const UpdateManifest byTest = signedManifest("1.0.4", url, digest);
  const UpdateManifest byA = signedBy(1, url);
  const UpdateManifest byB = signedBy(2, url);
  // Seed 3 belongs to none of the keys in the lists below.
  const UpdateManifest byOther = signedBy(3, url);

  struct Case {
    std::string name;
    UpdateManifest m;
    std::string keys;
    std::string error;  // empty: accepted
  };
  // In the damaged lists the signing key is itself present, often in first place, so trying keys
  // one by one while splitting would wrongly accept them. In the last case both the address and
  // the list are bad, and the address is reported.
  const Case cases[] = {
      {"the first of two", byTest, test + "," + a, ""},
      {"the second of two", byA, test + "," + a, ""},
      {"the last of three", byB, test + "," + a + "," + b, ""},
      {"a key given twice", byA, a + "," + a, ""},
      {"beside a key that is no point", byA, noPoint + "," + a, ""},
      {"none of two", byOther, a + "," + b, "invalid manifest signature"},
      {"none of three", byTest, a + "," + b + "," + noPoint, "invalid manifest signature"},
      // A damaged list is refused as a whole, even when another key of it would verify.
      {"trailing comma", byA, a + ",", "invalid update public key"},
      {"leading comma", byA, "," + a, "invalid update public key"},
      {"empty item", byA, a + ",," + b, "invalid update public key"},
      {"a lone comma", byA, ",", "invalid update public key"},
      {"blank after the comma", byB, a + ", " + b, "invalid update public key"},
      {"a short key beside", byA, a + "," + shortKey, "invalid update public key"},
      {"semicolons", byA, a + ";" + b, "invalid update public key"},
      // The steps keep their order.
      {"plain http before the list", signedBy(1, "http://h.example/i.exe"), "x,y",
       "update URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    const Status s = verifyManifest(c.m.version, c.m.url, c.m.sha256, c.m.signature, c.keys);
    // Success is mapped to an empty string, so that accepted and refused cases share one
    // comparison.
    EXPECT_EQ(s.ok() ? std::string() : s.message(), c.error) << c.name;
  }

  // The signature text is read after the list and fails with the decoder's own text.
  const std::string bad = byA.signature.substr(0, 86);
  EXPECT_EQ(verifyManifest(byA.version, url, digest, bad, a + "," + b).message(),
            base64Decode(bad).message());
}

// Reading does not demand any field; a missing one is caught only by verification, here at its
// first step.
TEST(ManifestVerifyTest, EmptyObjectFailsTheAddressRule) {
  const auto m = readManifest("{}");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(verifyManifest(m->version, m->url, m->sha256, m->signature, testPublicKey()).message(),
            "update URL must use HTTPS");
}

TEST(ManifestJsonTest, RoundTripsThroughTheReader) {
  const UpdateManifest m{"1.0.3", "https://h.example/a\"b\\c", std::string(64, 'a'), "c2ln"};
  const auto text = manifestJson(m);
  ASSERT_TRUE(text.ok());
  // The opening brace, the two-space indent and the first field with its comma and line feed come
  // to 24 characters.
  EXPECT_EQ(text->substr(0, 24), "{\n  \"version\": \"1.0.3\",\n");
  EXPECT_EQ(*readManifest(*text), m);
  EXPECT_FALSE(manifestJson({"\xFF", "", "", ""}).ok());
}

// The bytes of the manifest that kb-release writes and the release serves: two-space
// indented, the manifest's own key order, JSON's own escapes only (UTF-8 stays as it is).
TEST(ManifestJsonTest, WritesExactlyTheseBytes) {
  struct Case {
    UpdateManifest manifest;
    std::string json;
  };
  const Case cases[] = {
      {{"1.0.3", "https://releases.example.org/installers/Kestrelbay-1.0.3-win32-x64-setup.exe",
        std::string(64, 'a'), "c2ln+/="},
       "{\n  \"version\": \"1.0.3\",\n"
       "  \"url\": "
       "\"https://releases.example.org/installers/Kestrelbay-1.0.3-win32-x64-setup.exe\",\n"
       "  \"sha256\": \"" +
           std::string(64, 'a') +
           "\",\n"
           "  \"signature\": \"c2ln+/=\"\n}"},
      {{"", "", "", ""},
       "{\n  \"version\": \"\",\n  \"url\": \"\",\n  \"sha256\": \"\",\n  \"signature\": \"\"\n}"},
      {{"a\"b\\c/d", "\x01\x1f\x7f\b\f\n\r\t", "<>&\xE2\x80\xA8", "\xC3\xA9\xF0\x9F\x98\x80"},
       "{\n  \"version\": \"a\\\"b\\\\c/d\",\n"
       "  \"url\": \"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\",\n"
       "  \"sha256\": \"<>&\xE2\x80\xA8\",\n"
       "  \"signature\": \"\xC3\xA9\xF0\x9F\x98\x80\"\n}"},
  };
  for (const Case& c : cases) {
    const auto text = manifestJson(c.manifest);
    ASSERT_TRUE(text.ok()) << text.message();
    EXPECT_EQ(*text, c.json);
  }
  // A field that is not UTF-8 is named.
  const std::pair<UpdateManifest, const char*> invalid[] = {
      {{"1.0.3", "https://h/\xC3", "", ""}, "url"},
      {{"1.0.3", "", "", "\xED\xA0\x80"}, "signature"},
  };
  // C3 opens a two-byte sequence that never gets its second byte, and ED A0 80 encodes a
  // surrogate, which UTF-8 does not allow.
  for (const auto& [m, key] : invalid) {
    const auto text = manifestJson(m);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.message(), std::string("the manifest's \"") + key + "\" is not valid UTF-8");
  }
}

}  // namespace
}  // namespace kb::updater
