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

// What the search looks at, so that it can be run against any layout.
struct RuntimeSearchInputs {
  std::optional<std::string> overrideDir;  // KESTRELBAY_RUNTIME_DIR
  std::function<Result<std::string>(const std::string&)> makeAbsolute;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::string>()> workingDirectory;
  std::function<bool(const std::string&)> exists;
  PathStyle style = PathStyle::posix;
};

// The override made absolute (not tested for existence), else the first of six candidates whose
// dist/server.js exists: <cwd>/desktop/runtime, <cwd>/runtime, <exe dir>/runtime,
// <exe dir>/../runtime, <exe dir>/resources/runtime, <exe dir>/../Resources/runtime.
Result<std::string> resolveRuntimeDir(const RuntimeSearchInputs& in);
// The same with this process's environment, executable, working directory and files.
Result<std::string> resolveRuntimeDir();

}  // namespace kb
