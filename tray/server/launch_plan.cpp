/*
 * Builds the library server's launch options from plain inputs and starts nothing.
 * planServerLaunch lists the server's own variables, and mergeEnvironment puts them behind the
 * inherited ones so that the later entry of a name wins. envName decides which entries share a
 * name, and both passes of the merge must call it alike.
 */
#include "server/launch_plan.h"

#include <unordered_map>

#include "base/text.h"
#include "server/desktop_token.h"

namespace kb {
namespace {

std::string envName(const std::string& entry, bool ignoreCase) {
  // Windows keeps per-drive entries such as "=C:=C:\x"; their name starts after the first "=".
  const auto eq = entry.find('=', 1);
  // "=C:=C:\x" gives "=C:"; an entry without a later "=" gives npos above, and the whole entry is
  // its name.
  std::string name = entry.substr(0, eq);
  return ignoreCase ? asciiLower(name) : name;
}

}  // namespace

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase) {
  std::vector<std::string> all = inherited;
  all.insert(all.end(), extra.begin(), extra.end());
  std::unordered_map<std::string, std::size_t> last;
  // Later indexes overwrite earlier ones: for A=1, B=2, A=3 the map ends with A at 2 and B at 1,
  // so the second pass gives B=2, A=3.
  for (std::size_t i = 0; i < all.size(); ++i) last[envName(all[i], ignoreCase)] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last[envName(all[i], ignoreCase)] == i) out.push_back(all[i]);
  }
  return out;
}

platform::LaunchOptions planServerLaunch(const ServerLaunchInputs& in) {
  std::vector<std::string> own = {
      "KESTRELBAY_PORT=" + std::to_string(in.port),
      "KESTRELBAY_NO_OPEN=1",
      std::string(kTokenVariable) + "=" + in.token,
      "KESTRELBAY_DESKTOP_CONTROL_URL=" + in.controlUrl,
  };
  if (!in.bundledPluginRepository.empty()) {
    own.push_back("KESTRELBAY_BUNDLED_PLUGIN_REPOSITORY=" + in.bundledPluginRepository);
  }
  own.push_back("KESTRELBAY_PLUGIN_CATALOG_URL=" + in.pluginCatalogUrl);

  platform::LaunchOptions options;
  options.executable = joinPath({in.runtimeDir, in.executableName}, in.style);
  options.args = {joinPath({in.runtimeDir, "dist", "server.js"}, in.style)};
  options.workingDirectory = in.runtimeDir;
  options.environment = mergeEnvironment(in.inheritedEnvironment, own, in.envNamesIgnoreCase);
  options.hideWindow = true;
  options.containTree = true;
  return options;
}

}  // namespace kb
