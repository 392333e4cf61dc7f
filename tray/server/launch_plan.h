// The launch of the library server, decided before anything starts: its program, its arguments,
// its folder and its environment.
//
// Threads: pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/process.h"

namespace kb {

// The server's environment: `inherited` followed by `extra`; of entries whose names are equal
// (without regard to case when `ignoreCase`), only the last is kept, in its own position.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase);

// What a launch of the library server is made from, gathered before anything starts.
struct ServerLaunchInputs {
  std::string runtimeDir;
  std::string executableName;  // platform::runtimeExecutableName()
  PathStyle style = PathStyle::posix;
  std::int64_t port = 0;
  std::string token;
  std::string controlUrl;
  std::string pluginCatalogUrl;
  std::string bundledPluginRepository;  // passed on only when not empty
  std::vector<std::string> inheritedEnvironment;
  bool envNamesIgnoreCase = false;
};

// <runtime>/<executable> running <runtime>/dist/server.js in the runtime directory, hidden, its
// whole tree contained, with the inherited environment plus the server's own variables (which
// win over inherited ones of the same name).
platform::LaunchOptions planServerLaunch(const ServerLaunchInputs& in);

}  // namespace kb
