#include "main/config.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "base/text.h"
#include "platform/system.h"

namespace kb {
namespace {

// Reads the top-level object's three keys as they come, without building a document, so that
// keys match without regard to case and the last occurrence wins.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(DesktopConfig& config) : config_(config) {}

  bool null() override { return scalar(Value::other); }
  bool boolean(bool v) override {
    flag_ = v;
    return scalar(Value::boolean);
  }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return scalar(Value::integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Value::other);
    }
    integer_ = static_cast<std::int64_t>(v);
    return scalar(Value::integer);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::other); }
  bool string(string_t&) override { return scalar(Value::other); }
  bool binary(binary_t&) override { return scalar(Value::other); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) isObject_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = asciiLower(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Value { boolean, integer, other };

  bool scalar(Value kind) {
    if (depth_ != 1 || !isObject_) return true;  // nested values and non-object documents
    if (key_ == "port" && kind == Value::integer) config_.port = integer_;
    if (key_ == "launchatlogin" && kind == Value::boolean) config_.launchAtLogin = flag_;
    if (key_ == "openbrowseratlaunch" && kind == Value::boolean) {
      config_.openBrowserAtLaunch = flag_;
    }
    return true;
  }

  DesktopConfig& config_;
  int depth_ = 0;
  bool isObject_ = false;
  std::string key_;
  bool flag_ = false;
  std::int64_t integer_ = 0;
};

std::string_view boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string appDataDir() {
  if (auto dir = platform::getEnv("KESTRELBAY_TRAY_DATA_DIR"); dir && !dir->empty()) return *dir;
  std::string base = platform::userConfigDirectory();
  if (base.empty()) base = platform::tempDirectory();
  return joinPath({base, "Kestrelbay"}, platform::pathStyle());
}

void decodeConfig(std::string_view content, DesktopConfig& config) {
  DesktopConfig candidate = config;
  ConfigReader reader(candidate);
  // Strict: the value must be followed by nothing but white space.
  if (nlohmann::json::sax_parse(content, &reader, nlohmann::json::input_format_t::json, true)) {
    config = candidate;
  }
}

std::string encodeConfig(const DesktopConfig& c) {
  std::string out = "{\n  \"port\": " + std::to_string(c.port) + ",\n";
  out += "  \"launchAtLogin\": ";
  out += boolText(c.launchAtLogin);
  out += ",\n  \"openBrowserAtLaunch\": ";
  out += boolText(c.openBrowserAtLaunch);
  out += "\n}";
  return out;
}

std::optional<std::int64_t> parsePortOverride(std::string_view value) {
  return parseInt64(value);  // empty text has no digits: nullopt
}

DesktopConfig loadConfig() {
  DesktopConfig config;
  const auto path = joinPath({appDataDir(), kConfigFileName}, platform::pathStyle());
  if (auto content = platform::readFile(path); content.ok()) decodeConfig(*content, config);
  if (auto env = platform::getEnv("KESTRELBAY_PORT")) {
    if (auto port = parsePortOverride(*env)) config.port = *port;
  }
  return config;
}

Status saveConfig(const DesktopConfig& config) {
  const std::string dir = appDataDir();
  if (Status s = platform::makeDirectories(dir, 0700); !s.ok()) return s;
  return platform::replaceFileAtomically(joinPath({dir, kConfigFileName}, platform::pathStyle()),
                                         encodeConfig(config), 0600);
}

}  // namespace kb
