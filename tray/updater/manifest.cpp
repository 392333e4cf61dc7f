#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "base/text.h"
#include "updater/crypto.h"
#include "updater/url.h"

namespace kb::updater {
namespace {

using json = nlohmann::json;

// Streams the first JSON value into an UpdateManifest. Depth 0 is the top level; the manifest's
// own keys live at depth 1, and anything deeper belongs to keys that are ignored.
class ManifestReader final : public json::json_sax_t {
 public:
  UpdateManifest manifest;
  std::string error;

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("a number", nullptr);
  }
  bool string(string_t& value) override { return scalar("a string", &value); }
  bool binary(binary_t&) override { return scalar("binary data", nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!container("an object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return refuse("the update feed is an array, not a JSON object");
    if (!container("an array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override { return leave(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    const std::string folded = foldJsonKey(name);
    pendingKey_ = name;
    if (folded == "version") {
      pending_ = &manifest.Version;
    } else if (folded == "url") {
      pending_ = &manifest.URL;
    } else if (folded == "sha256") {
      pending_ = &manifest.SHA256;
    } else if (folded == "signature") {
      pending_ = &manifest.Signature;
    } else {
      pending_ = nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " prefix; keep its explanation.
    std::string what = ex.what();
    if (const std::size_t close = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error = "malformed JSON at byte " + std::to_string(position) + ": " + what;
    return false;
  }

 private:
  // A scalar value. At the top level only null is allowed; inside the manifest it fills the
  // pending field when one of the four keys named it.
  bool scalar(const char* kind, const std::string* text) {
    if (depth_ == 0) {
      if (text == nullptr && std::string_view(kind) == "null") return true;
      return refuse(std::string("the update feed is ") + kind + ", not a JSON object");
    }
    if (depth_ != 1 || pending_ == nullptr) return true;
    if (text != nullptr) {
      *pending_ = *text;
    } else if (std::string_view(kind) == "null") {
      pending_->clear();
    } else {
      return refuse("\"" + pendingKey_ + "\" must be a string, not " + kind);
    }
    pending_ = nullptr;
    return true;
  }

  bool container(const char* kind) {
    if (depth_ == 1 && pending_ != nullptr) {
      return refuse("\"" + pendingKey_ + "\" must be a string, not " + kind);
    }
    pending_ = nullptr;
    return true;
  }

  bool leave() {
    --depth_;
    return true;
  }

  bool refuse(std::string reason) {
    error = std::move(reason);
    return false;
  }

  int depth_ = 0;
  std::string* pending_ = nullptr;
  std::string pendingKey_;
};

constexpr char kNotHttps[] = "update URL must use HTTPS";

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
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                  /*strict=*/false);
  if (!ok) {
    return Status::Error("invalid update manifest: " +
                         (reader.error.empty() ? std::string("unreadable JSON") : reader.error));
  }
  return reader.manifest;
}

std::string signedMessage(std::string_view version, std::string_view url, std::string_view sha256) {
  std::string message;
  message.reserve(version.size() + url.size() + sha256.size() + 2);
  message.append(version).append("\n").append(url).append("\n").append(asciiLower(sha256));
  return message;
}

Status verifyManifest(std::string_view version, std::string_view url, std::string_view sha256,
                      std::string_view signature, std::string_view publicKeyBase64) {
  if (!acceptableInstallerAddress(url)) return Status::Error(kNotHttps);

  const auto key = base64Decode(publicKeyBase64);
  if (!key.ok() || key->size() != kEd25519PublicKeySize) {
    return Status::Error("invalid update public key");
  }
  const auto sig = base64Decode(signature);
  if (!sig.ok()) return sig.status();

  const std::string message = signedMessage(version, url, sha256);
  if (!ed25519Verify(key->data(), key->size(), message, sig->data(), sig->size())) {
    return Status::Error("invalid manifest signature");
  }
  return Status::Ok();
}

Result<std::string> manifestJson(const UpdateManifest& manifest) {
  const std::pair<const char*, const std::string*> fields[] = {{"version", &manifest.Version},
                                                               {"url", &manifest.URL},
                                                               {"sha256", &manifest.SHA256},
                                                               {"signature", &manifest.Signature}};
  // Written by hand to keep the manifest's own key order (nlohmann sorts object keys).
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    try {
      out += std::string(out.size() > 1 ? "," : "") + "\n  \"" + key + "\": " + json(*value).dump();
    } catch (const json::exception&) {
      return Status::Error(std::string("the manifest's \"") + key + "\" is not valid UTF-8");
    }
  }
  out += "\n}";
  return out;
}

}  // namespace kb::updater
