/*
 * Finds the data directory and moves the desktop configuration between memory and its JSON file.
 * loadConfig layers three sources, later ones winning: built-in defaults, the file through
 * decodeConfig, then the port from the environment. saveConfig writes what encodeConfig produces
 * and does not consult that override, so a configuration loaded under it and saved again puts the
 * overriding port into the file.
 */
#include "main/config.h"

#include <optional>

#include "base/json_object.h"
#include "base/text.h"
#include "platform/system.h"
#include "server/data_dir.h"

namespace kb {
namespace {

// Takes the object's three keys; a value of another type leaves its field as it was.
class ConfigReader final : public JsonObjectReader {
 public:
  explicit ConfigReader(DesktopConfig& config) : config_(config) {}

  JsonNext member(std::string_view, std::string_view key, JsonValue& value) override {
    // Names are compared in lower case, so the key must arrive already folded; repeated keys
    // overwrite, leaving the last value of the right type.
    if (key == "port" && value.kind == JsonKind::integer) config_.port = value.integer;
    if (key == "launchatlogin" && value.kind == JsonKind::boolean) {
      config_.launchAtLogin = value.boolean;
    }
    if (key == "openbrowseratlaunch" && value.kind == JsonKind::boolean) {
      config_.openBrowserAtLaunch = value.boolean;
    }
    return JsonNext::go_on;
  }

 private:
  DesktopConfig& config_;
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
  // The reader may have stored fields by the time the text proves malformed, as port 5000 in
  // {"port": 5000} x; working on a copy lets a failed read be dropped whole.
  DesktopConfig candidate = config;
  ConfigReader reader(candidate);
  // Strict: the value must be followed by nothing but white space.
  if (readJsonObject(content, reader, JsonRest::white_space).ok()) config = candidate;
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
  if (auto content = platform::readFile(path, platform::FinalLink::refuse); content.ok()) {
    decodeConfig(*content, config);
  }
  if (auto env = platform::getEnv("KESTRELBAY_PORT")) {
    // Text that does not parse keeps the port reached so far; 70000 parses and is taken, as no
    // port range is applied.
    if (auto port = parsePortOverride(*env)) config.port = *port;
  }
  return config;
}

Status saveConfig(const DesktopConfig& config) {
  const std::string dir = appDataDir();
  if (Status s = prepareDataDir(dir); !s.ok()) return s;
  return platform::replaceFileAtomically(joinPath({dir, kConfigFileName}, platform::pathStyle()),
                                         encodeConfig(config), 0600);
}

}  // namespace kb
