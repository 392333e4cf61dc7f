// The signed update manifest: how it is read from the update feed, the message its signature
// covers, and its verification. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kb::updater {

// One release as the update feed names it. Fields are UTF-8 text exactly as in the feed, after
// JSON unescaping; a field the feed leaves out or gives as null is empty.
struct UpdateManifest {
  std::string version;    // "version"
  std::string url;        // "url": absolute address of the installer
  std::string sha256;     // "sha256": the installer's digest, 64 hexadecimal digits, either case
  std::string signature;  // "signature": Ed25519 signature, standard base64
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Reads the first JSON value of the text as a manifest and ignores whatever follows it. Keys
// match the fields without regard to letter case, other keys are ignored, and a key given twice
// takes its later value. Fails (with the reason) when the value is malformed or truncated, is
// neither an object nor null, or gives one of the four keys a value other than a string or null.
Result<UpdateManifest> readManifest(std::string_view text);

// The bytes the release side signs: version, line feed, URL, line feed, lower-case digest.
std::string signedMessage(std::string_view version, std::string_view url, std::string_view sha256);

// The installer address rule: the address parses (url.h) and its scheme is HTTPS, or it names
// the host 127.0.0.1 or localhost (then with any scheme).
bool acceptableInstallerAddress(std::string_view url);

// Accepts a manifest when its installer address is acceptable (acceptableInstallerAddress) and
// its signature verifies with one of the trusted keys: one or more keys separated by commas,
// each the standard base64 of a 32-byte Ed25519 public key (a single key is a list of one).
// The checks run in this order and the first failure is returned:
//   "update URL must use HTTPS"     the address does not parse or is not acceptable
//   "invalid update public key"     a key of the list is not base64 of 32 bytes, or an item is
//                                   empty: the whole list is refused, not only that key
//   the base64 decoder's error      the signature text is not standard base64
//   "invalid manifest signature"    the signature is not 64 bytes or verifies with no key
Status verifyManifest(std::string_view version, std::string_view url, std::string_view sha256,
                      std::string_view signature, std::string_view trustedKeys);

// The manifest as a JSON object with the keys "version", "url", "sha256" and "signature",
// two-space indented, without a final line end. Fails on a field that is not valid UTF-8.
// For the release side.
Result<std::string> manifestJson(const UpdateManifest& manifest);

}  // namespace kb::updater
