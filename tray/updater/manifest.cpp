#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_object.h"
#include "base/text.h"
#include "updater/crypto.h"
#include "updater/url.h"

namespace kb::updater {
namespace {

using json = nlohmann::json;

// "a string", "an array"... as the feed's errors name a JSON value's type.
const char* kindText(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::integer:
    case JsonKind::number:
      return "a number";
    case JsonKind::string:
      return "a string";
    case JsonKind::object:
      return "an object";
    case JsonKind::array:
      return "an array";
  }
  return "a value";
}

// Takes the manifest's four keys, each a string or null (empty); other keys are ignored. The
// feed's first value is the manifest object, or null for one without fields.
class ManifestReader final : public JsonObjectReader {
 public:
  UpdateManifest manifest;

  bool notAnObject(const JsonValue& value) override {
    if (value.kind == JsonKind::null) return true;
    refuse(std::string("the update feed is ") + kindText(value.kind) + ", not a JSON object");
    return false;
  }

  JsonNext member(std::string_view key, std::string_view folded, JsonValue& value) override {
    std::string* field = folded == "version"     ? &manifest.version
                         : folded == "url"       ? &manifest.url
                         : folded == "sha256"    ? &manifest.sha256
                         : folded == "signature" ? &manifest.signature
                                                 : nullptr;
    if (field == nullptr) return JsonNext::go_on;
    if (value.kind == JsonKind::string) {
      *field = std::move(*value.text);
    } else if (value.kind == JsonKind::null) {
      field->clear();
    } else {
      return refuse("\"" + std::string(key) + "\" must be a string, not " + kindText(value.kind));
    }
    return JsonNext::go_on;
  }
};

constexpr char kNotHttps[] = "update URL must use HTTPS";

// The keys of a trusted-key list: the text split at every comma, each item standard base64 of
// 32 bytes. One item that is not (an empty one included) refuses the whole list.
Result<std::vector<Bytes>> readTrustedKeys(std::string_view trustedKeys) {
  std::vector<Bytes> keys;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = trustedKeys.find(',', from);
    const std::string_view item = trustedKeys.substr(from, comma - from);
    auto key = base64Decode(item);
    if (!key.ok() || key->size() != kEd25519PublicKeySize) {
      return Status::Error("invalid update public key");
    }
    keys.push_back(std::move(*key));
    if (comma == std::string_view::npos) return keys;
    from = comma + 1;
  }
}

}  // namespace

bool acceptableInstallerAddress(std::string_view url) {
  const auto parsed = parseUrl(url);
  if (!parsed.ok()) return false;
  if (equalsIgnoreCase(parsed->scheme, "https")) return true;
  const std::string_view host = parsed->hostName();
  return host == "127.0.0.1" || host == "localhost";
}

Result<UpdateManifest> readManifest(std::string_view text) {
  ManifestReader reader;
  if (Status read = readJsonObject(text, reader, JsonRest::anything); !read.ok()) {
    return Status::Error(read.code(), "invalid update manifest: " + read.message());
  }
  return std::move(reader.manifest);
}

std::string signedMessage(std::string_view version, std::string_view url, std::string_view sha256) {
  std::string message;
  message.reserve(version.size() + url.size() + sha256.size() + 2);
  message.append(version).append("\n").append(url).append("\n").append(asciiLower(sha256));
  return message;
}

Status verifyManifest(std::string_view version, std::string_view url, std::string_view sha256,
                      std::string_view signature, std::string_view trustedKeys) {
  if (!acceptableInstallerAddress(url)) return Status::Error(kNotHttps);

  const auto keys = readTrustedKeys(trustedKeys);
  if (!keys.ok()) return keys.status();
  const auto sig = base64Decode(signature);
  if (!sig.ok()) return sig.status();

  const std::string message = signedMessage(version, url, sha256);
  for (const Bytes& key : *keys) {
    if (ed25519Verify(key.data(), key.size(), message, sig->data(), sig->size())) {
      return Status::Ok();
    }
  }
  return Status::Error("invalid manifest signature");
}

Result<std::string> manifestJson(const UpdateManifest& manifest) {
  const std::pair<const char*, const std::string*> fields[] = {{"version", &manifest.version},
                                                               {"url", &manifest.url},
                                                               {"sha256", &manifest.sha256},
                                                               {"signature", &manifest.signature}};
  // ordered_json keeps the keys in the order they are set.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : fields) object[key] = *value;
  try {
    return object.dump(2);
  } catch (const json::exception&) {
    // Only a text that is not UTF-8 fails: the first such field is named.
    for (const auto& [key, value] : fields) {
      try {
        (void)json(*value).dump();
      } catch (const json::exception&) {
        return Status::Error(std::string("the manifest's \"") + key + "\" is not valid UTF-8");
      }
    }
    return Status::Error("the manifest can't be written as JSON");
  }
}

}  // namespace kb::updater
