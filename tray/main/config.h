// The data directory and the desktop configuration file (desktop-config.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kb {

struct DesktopConfig {
  std::int64_t port = 4280;
  bool launchAtLogin = false;
  bool openBrowserAtLaunch = true;
  bool operator==(const DesktopConfig&) const = default;
};

inline constexpr char kConfigFileName[] = "desktop-config.json";

// KESTRELBAY_TRAY_DATA_DIR when not empty (verbatim); else "Kestrelbay" in the user's
// configuration directory, or in the temporary directory when there is none. Never creates it;
// its writers prepare it (server/data_dir.h).
std::string appDataDir();

// Takes from `content` what it validly says into `config`: exactly one JSON value, an object
// whose keys match without regard to case (the last occurrence wins), "port" an integer in the
// signed 64-bit range written without fraction or exponent, the two flags only true or false.
// Anything malformed leaves `config` untouched; a refused value leaves only its own field.
void decodeConfig(std::string_view content, DesktopConfig& config);
// The file's exact form: five lines, two-space indentation, no final line end.
std::string encodeConfig(const DesktopConfig& config);

// The port that a KESTRELBAY_PORT value gives: an optional sign and decimal digits only, within
// the signed 64-bit range; nullopt for anything else (the empty text included).
std::optional<std::int64_t> parsePortOverride(std::string_view value);

// Reads the file in appDataDir() over the defaults (never through a symbolic link in its
// place), then KESTRELBAY_PORT (parsePortOverride) over the port. Never fails.
DesktopConfig loadConfig();
// Writes the file in appDataDir(), creating the directory (0700, prepareDataDir). The old file is
// replaced atomically (a symbolic link in its place is replaced, not followed), so a failed write
// never leaves a truncated configuration.
Status saveConfig(const DesktopConfig& config);

}  // namespace kb
