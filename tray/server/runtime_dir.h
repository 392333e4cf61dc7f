// Finds the runtime directory: the folder with the library server's executable and dist/server.js.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/path.h"
#include "base/status.h"

namespace kb {

// The folder, relative to the working directory, in which a development checkout keeps its
// runtime: a tray started from that folder's parent finds "desktop/runtime".
inline constexpr char kDevelopmentFolder[] = "desktop";
inline constexpr char kRuntimeNotFound[] =
    "Kestrelbay runtime not found; set KESTRELBAY_RUNTIME_DIR";

// Where the search looks.
enum class RuntimeSearch {
  // The working directory's desktop/runtime and runtime first, then the places beside the
  // program: what tools/run and the tests start from a checkout.
  development,
  // Only the places beside the program. A build to hand out never runs a runtime that happens to
  // lie in the folder it was started from (a download folder, a shared or world-writable one),
  // since that runtime would receive the desktop token.
  installed,
};

// What the search looks at, so that it can be run against any layout.
struct RuntimeSearchInputs {
  RuntimeSearch order = RuntimeSearch::development;
  std::optional<std::string> overrideDir;  // KESTRELBAY_RUNTIME_DIR
  std::function<Result<std::string>(const std::string&)> makeAbsolute;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::string>()> workingDirectory;
  std::function<bool(const std::string&)> exists;
  PathStyle style = PathStyle::posix;
  std::string executableName = "node-runtime";  // platform::runtimeExecutableName()
  // Whether only a trusted owner can change a path (platform::checkOnlyOwnerCanChange); kind
  // not_found when nothing is there. Empty: nothing is checked.
  std::function<Status(const std::string&)> checkOwner;
};

// The override made absolute (not tested for existence), else the first candidate whose
// dist/server.js exists. Development order: <cwd>/desktop/runtime, <cwd>/runtime, then the
// installed order: <exe dir>/runtime, <exe dir>/../runtime, <exe dir>/resources/runtime,
// <exe dir>/../Resources/runtime.
// The folder found (the override too) is refused with "runtime folder <dir> can be changed by
// other users: <reason>" when checkOwner refuses the folder, its dist folder, dist/server.js or
// the server's executable; what is missing there is left to the launch to report.
Result<std::string> resolveRuntimeDir(const RuntimeSearchInputs& in);
// The same in `order` (the program chooses it for its build) with this process's environment,
// executable, working directory and files; the owner of the runtime's files may be this user or
// the administrator.
Result<std::string> resolveRuntimeDir(RuntimeSearch order);

}  // namespace kb
