/*
 * Hands out constants compiled into the build and resolves release addresses: ruleFor pairs an
 * address with its variable and build value, and chooseReleaseUrl picks between the two.
 */
#include "main/build_info.h"

#include "build_settings.h"
#include "platform/system.h"

namespace kb {

std::string appVersion() { return build::kAppVersion; }
std::string updatePublicKey() { return build::kUpdatePublicKey; }
bool releaseBuild() { return build::kReleaseBuild; }

namespace {

struct AddressRule {
  const char* envName;
  const char* buildValue;  // never empty
};

AddressRule ruleFor(ReleaseAddress which) {
  switch (which) {
    case ReleaseAddress::updateFeed:
      return {"KESTRELBAY_UPDATE_FEED_URL", build::kUpdateFeedUrl};
    case ReleaseAddress::pluginCatalog:
      // Falls to the return below, which also serves a value outside the enumeration.
      break;
  }
  return {"KESTRELBAY_PLUGIN_CATALOG_URL", build::kPluginCatalogUrl};
}

}  // namespace

std::string chooseReleaseUrl(const std::string& envValue, const std::string& buildValue) {
  return envValue.empty() ? buildValue : envValue;
}

std::string releaseUrl(ReleaseAddress which) {
  const AddressRule rule = ruleFor(which);
  // Unset becomes empty text, so unset and empty variables alike yield the build value.
  return chooseReleaseUrl(platform::getEnv(rule.envName).value_or(std::string()), rule.buildValue);
}

}  // namespace kb
