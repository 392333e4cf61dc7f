/*
 * Checks the merged environment and the complete launch plan by comparing whole vectors, so order
 * counts as much as content. The merge is tried on one input with and without regard to case, and
 * the plan once for each path style. Nothing is started and no path needs to exist.
 */
#include "server/launch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kb {
namespace {

TEST(MergeEnvironment, LastEntryOfEachNameWinsInItsPosition) {
  const std::vector<std::string> inherited = {"PATH=/bin", "kestrelbay_no_open=0", "HOME=/h",
                                              "KESTRELBAY_PORT=1", "=C:=C:\\x"};
  const std::vector<std::string> extra = {"KESTRELBAY_PORT=4280", "KESTRELBAY_NO_OPEN=1"};
  // Of the seven entries, index 1 falls to index 6 (equal once lowered) and index 3 to index 5.
  // The survivors keep their order, so the server's port comes after the drive entry.
  EXPECT_EQ(mergeEnvironment(inherited, extra, /*ignoreCase=*/true),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "=C:=C:\\x", "KESTRELBAY_PORT=4280",
                                      "KESTRELBAY_NO_OPEN=1"}));
  // With case respected, index 1 and index 6 are different names and both stay; only the old port
  // at index 3 goes.
  EXPECT_EQ(mergeEnvironment(inherited, extra, /*ignoreCase=*/false),
            (std::vector<std::string>{"PATH=/bin", "kestrelbay_no_open=0", "HOME=/h", "=C:=C:\\x",
                                      "KESTRELBAY_PORT=4280", "KESTRELBAY_NO_OPEN=1"}));
}

// The whole launch is decided before anything starts: paths in the system's style, the server's
// own variables over inherited ones, the plugin repository only when given.
TEST(PlanServerLaunch, DecidesProgramArgumentsDirectoryAndEnvironment) {
  ServerLaunchInputs in;
  in.runtimeDir = R"(C:\Kestrelbay\runtime)";
  in.executableName = "node-runtime.exe";
  in.style = PathStyle::windows;
  in.port = 4281;
  in.token = "tok";
  in.controlUrl = "http://127.0.0.1:5000/";
  in.pluginCatalogUrl = "https://catalog.test/c.json";
  // The lower-case port is overridden only when case is ignored, the old token in both plans,
  // since its name matches exactly.
  in.inheritedEnvironment = {"Path=C:\\bin", "kestrelbay_port=1", "KESTRELBAY_DESKTOP_TOKEN=old"};
  in.envNamesIgnoreCase = true;

  const platform::LaunchOptions plan = planServerLaunch(in);
  EXPECT_EQ(plan.executable, R"(C:\Kestrelbay\runtime\node-runtime.exe)");
  EXPECT_EQ(plan.args, (std::vector<std::string>{R"(C:\Kestrelbay\runtime\dist\server.js)"}));
  EXPECT_EQ(plan.workingDirectory, in.runtimeDir);
  EXPECT_TRUE(plan.hideWindow);
  EXPECT_TRUE(plan.containTree);
  EXPECT_EQ(plan.environment, (std::vector<std::string>{
                                  "Path=C:\\bin", "KESTRELBAY_PORT=4281", "KESTRELBAY_NO_OPEN=1",
                                  "KESTRELBAY_DESKTOP_TOKEN=tok",
                                  "KESTRELBAY_DESKTOP_CONTROL_URL=http://127.0.0.1:5000/",
                                  "KESTRELBAY_PLUGIN_CATALOG_URL=https://catalog.test/c.json"}));

  // The same inputs are used again: port, token, both URLs and the inherited entries carry over
  // from above, so the second plan differs only through the fields set here.
  in.runtimeDir = "/opt/kestrelbay/runtime";
  in.executableName = "node-runtime";
  in.style = PathStyle::posix;
  in.bundledPluginRepository = "/opt/plugins";
  in.envNamesIgnoreCase = false;
  const platform::LaunchOptions posix = planServerLaunch(in);
  EXPECT_EQ(posix.executable, "/opt/kestrelbay/runtime/node-runtime");
  EXPECT_EQ(posix.args, (std::vector<std::string>{"/opt/kestrelbay/runtime/dist/server.js"}));
  // Names differ by case here, so the inherited lower-case one stays beside the server's own.
  EXPECT_EQ(posix.environment, (std::vector<std::string>{
                                   "Path=C:\\bin", "kestrelbay_port=1", "KESTRELBAY_PORT=4281",
                                   "KESTRELBAY_NO_OPEN=1", "KESTRELBAY_DESKTOP_TOKEN=tok",
                                   "KESTRELBAY_DESKTOP_CONTROL_URL=http://127.0.0.1:5000/",
                                   "KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=/opt/plugins",
                                   "KESTRELBAY_PLUGIN_CATALOG_URL=https://catalog.test/c.json"}));
}

}  // namespace
}  // namespace kb
