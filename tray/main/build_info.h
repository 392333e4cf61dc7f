// What this build is: its version, the key that verifies its updates, and the release server's
// addresses it uses. The values are fixed when the program is built (build/<preset>/generated/
// build_settings.h); an address may be overridden by the environment. The user's own settings
// are in config.h.
#pragma once

#include <string>

namespace kb {

// The program's own version ("1.0.2").
std::string appVersion();
// The keys that verify update manifests: standard base64 of an Ed25519 public key, or several
// separated by commas (a manifest signed with any of them is accepted).
std::string updatePublicKey();
// True for a build to hand out (the release presets): it runs only the runtime installed beside
// it, never one from the working directory.
bool releaseBuild();

enum class ReleaseAddress {
  updateFeed,     // KESTRELBAY_UPDATE_FEED_URL, else KB_UPDATE_FEED_URL
  pluginCatalog,  // KESTRELBAY_PLUGIN_CATALOG_URL, else KB_PLUGIN_CATALOG_URL
};

// The address: its environment variable when set and not empty (verbatim), else the build
// setting, which the build fills from the release layout when it is not given (the base
// address followed by updates/<platform>/manifest.json, plugins/v1/stable/<platform>/
// catalog.json). Never empty; reads the environment at every call. The feed address is read
// once, when the core updater is made, which keeps it for the rest of the process.
std::string releaseUrl(ReleaseAddress which);
// The same rule with its inputs given.
std::string chooseReleaseUrl(const std::string& envValue, const std::string& buildValue);

}  // namespace kb
