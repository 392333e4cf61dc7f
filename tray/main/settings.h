// Build settings and release addresses.
// The build settings are fixed when the program is built (build/<preset>/generated/
// build_settings.h); the update feed address is resolved once, when the core updater is made,
// and handed to it as a value.
#pragma once

#include <string>
#include <string_view>

namespace kb {

// The program's own version ("1.0.2").
std::string appVersion();
// Standard base64 of the Ed25519 key that verifies update manifests.
std::string updatePublicKey();

inline constexpr std::string_view kFeedPattern = "updates/%s/manifest.json";
inline constexpr std::string_view kPluginCatalogPattern = "plugins/v1/stable/%s/catalog.json";

// The release server's origin followed by the pattern with this build's platform tag in place
// of its "%s".
std::string defaultReleaseURL(std::string_view pattern);

// The plugin catalogue address for the library server: KESTRELBAY_PLUGIN_CATALOG_URL when set
// and not empty (verbatim), else the build setting, else the default address. Never empty;
// reads the environment at every call.
std::string resolvedPluginCatalogURL();
// The same rule with its inputs given, for tests.
std::string resolvePluginCatalogURL(const std::string& envValue, const std::string& buildValue);

// Feed resolution: KESTRELBAY_UPDATE_FEED_URL when set and not empty (verbatim), else the
// build setting, else the default address. Called once, when the core updater is made, which
// keeps the value for the rest of the process.
std::string resolvedUpdateFeedURL();
std::string resolveFeedURL(const std::string& envValue, const std::string& buildValue);

}  // namespace kb
