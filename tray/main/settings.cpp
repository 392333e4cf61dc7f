/*
 * Hands out the values fixed at build time and picks the two release addresses. Both addresses go
 * through resolveReleaseURL() and differ only in variable, build value and pattern. The resolved
 * functions read the environment, while the resolve ones work on their arguments alone.
 */
#include "main/settings.h"

#include "build_settings.h"
#include "platform/system.h"

namespace kb {
namespace {

// Makes an unset variable look like an empty one, so both fall through to the build's value.
std::string envOrEmpty(const char* name) { return platform::getEnv(name).value_or(""); }

}  // namespace

std::string appVersion() { return build::kAppVersion; }
std::string updatePublicKey() { return build::kUpdatePublicKey; }

std::string defaultReleaseURL(std::string_view pattern) {
  std::string path(pattern);
  const auto at = path.find("%s");
  // Only the first "%s" is replaced, and a pattern without one is kept as it is.
  if (at != std::string::npos) path.replace(at, 2, build::kReleasePlatform);
  return std::string(build::kReleaseBaseURL) + path;
}

namespace {
// The environment's value, else the build's, else the default release address.
std::string resolveReleaseURL(const std::string& envValue, const std::string& buildValue,
                              std::string_view pattern) {
  if (!envValue.empty()) return envValue;
  if (!buildValue.empty()) return buildValue;
  return defaultReleaseURL(pattern);
}
}  // namespace

std::string resolvePluginCatalogURL(const std::string& envValue, const std::string& buildValue) {
  return resolveReleaseURL(envValue, buildValue, kPluginCatalogPattern);
}

std::string resolvedPluginCatalogURL() {
  return resolvePluginCatalogURL(envOrEmpty("KESTRELBAY_PLUGIN_CATALOG_URL"),
                                 build::kPluginCatalogURL);
}

std::string resolveFeedURL(const std::string& envValue, const std::string& buildValue) {
  return resolveReleaseURL(envValue, buildValue, kFeedPattern);
}

std::string resolvedUpdateFeedURL() {
  return resolveFeedURL(envOrEmpty("KESTRELBAY_UPDATE_FEED_URL"), build::kUpdateFeedURL);
}

}  // namespace kb
