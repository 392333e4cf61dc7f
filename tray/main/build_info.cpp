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
  const char* buildValue;
  const char* defaultPath;  // "%s" stands for the platform tag
};

AddressRule ruleFor(ReleaseAddress which) {
  switch (which) {
    case ReleaseAddress::updateFeed:
      return {"KESTRELBAY_UPDATE_FEED_URL", build::kUpdateFeedUrl, "updates/%s/manifest.json"};
    case ReleaseAddress::pluginCatalog:
      break;
  }
  return {"KESTRELBAY_PLUGIN_CATALOG_URL", build::kPluginCatalogUrl,
          "plugins/v1/stable/%s/catalog.json"};
}

}  // namespace

std::string defaultReleaseUrl(ReleaseAddress which) {
  std::string path = ruleFor(which).defaultPath;
  path.replace(path.find("%s"), 2, build::kReleasePlatform);
  return std::string(build::kReleaseBaseUrl) + path;
}

std::string chooseReleaseUrl(ReleaseAddress which, const std::string& envValue,
                             const std::string& buildValue) {
  if (!envValue.empty()) return envValue;
  if (!buildValue.empty()) return buildValue;
  return defaultReleaseUrl(which);
}

std::string releaseUrl(ReleaseAddress which) {
  const AddressRule rule = ruleFor(which);
  return chooseReleaseUrl(which, platform::getEnv(rule.envName).value_or(std::string()),
                          rule.buildValue);
}

}  // namespace kb
