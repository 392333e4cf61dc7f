/*
 * Checks how release addresses are formed and chosen: the built-in values against the release
 * layout, the choice between two given strings, and the lookup through real environment variables,
 * which scoped overrides set for one block at a time.
 */
#include "main/build_info.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "fixtures/lib/test_util.h"

namespace kb {
namespace {

// The build settings left empty (as in this build) are filled from the release layout.
TEST(ReleaseAddresses, DefaultsFollowTheReleaseLayout) {
  const std::string base = build::kReleaseBaseUrl;
  const std::string tag = build::kReleasePlatform;
  EXPECT_EQ(build::kUpdateFeedUrl, base + "updates/" + tag + "/manifest.json");
  EXPECT_EQ(build::kPluginCatalogUrl, base + "plugins/v1/stable/" + tag + "/catalog.json");
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  // The layout paths are appended with no separator, so a base without its final slash would run
  // into "updates/".
  EXPECT_EQ(base.back(), '/');
}

TEST(ReleaseAddresses, EnvironmentThenBuildSetting) {
  struct Case {
    std::string env, build, want;
  };
  const Case cases[] = {
      {"", "https://b/x", "https://b/x"},
      {"http://127.0.0.1:9/f", "https://b/x", "http://127.0.0.1:9/f"},
      {" spaced ", "https://b/x", " spaced "},  // used verbatim, not tested for its form
  };
  for (const auto& c : cases) EXPECT_EQ(chooseReleaseUrl(c.env, c.build), c.want);
}

TEST(ReleaseAddresses, CatalogIsReadAnewAtEveryCall) {
  {
    test::ScopedEnv env("KESTRELBAY_PLUGIN_CATALOG_URL", "https://one/");
    EXPECT_EQ(releaseUrl(ReleaseAddress::pluginCatalog), "https://one/");
  }
  test::ScopedEnv env("KESTRELBAY_PLUGIN_CATALOG_URL", "");
  EXPECT_EQ(releaseUrl(ReleaseAddress::pluginCatalog), build::kPluginCatalogUrl);
}

TEST(ReleaseAddresses, FeedAddressComesFromTheEnvironmentElseTheBuild) {
  {
    test::ScopedEnv env("KESTRELBAY_UPDATE_FEED_URL", "http://127.0.0.1:1/feed.json");
    EXPECT_EQ(releaseUrl(ReleaseAddress::updateFeed), "http://127.0.0.1:1/feed.json");
  }
  // Here the variable is removed rather than emptied, the other way to reach the build value.
  test::ScopedEnv env("KESTRELBAY_UPDATE_FEED_URL", std::nullopt);
  EXPECT_EQ(releaseUrl(ReleaseAddress::updateFeed), build::kUpdateFeedUrl);
}

}  // namespace
}  // namespace kb
