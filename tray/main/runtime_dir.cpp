/*
 * A non-empty override ends the search at once; otherwise the candidates are probed in order and
 * the first hit is returned. The overload with inputs reaches the system only through the
 * functions it is given, and the other one binds them to this process.
 */
#include "main/runtime_dir.h"

#include "platform/system.h"

namespace kb {

Result<std::string> resolveRuntimeDir(const RuntimeSearchInputs& in) {
  if (in.overrideDir && !in.overrideDir->empty()) return in.makeAbsolute(*in.overrideDir);

  auto exe = in.executablePath();
  if (!exe.ok()) return exe.status();
  const std::string exeDir = dirName(*exe, in.style);
  // Unlike a missing executable path, this failure does not end the search: cwd stays empty and
  // the first two candidates become relative.
  auto cwdResult = in.workingDirectory();
  const std::string cwd = cwdResult.ok() ? *cwdResult : std::string();

  const std::string candidates[] = {
      joinPath({cwd, kDevelopmentFolder, "runtime"}, in.style),
      joinPath({cwd, "runtime"}, in.style),
      joinPath({exeDir, "runtime"}, in.style),
      joinPath({exeDir, "..", "runtime"}, in.style),
      joinPath({exeDir, "resources", "runtime"}, in.style),
      joinPath({exeDir, "..", "Resources", "runtime"}, in.style),
  };
  for (const auto& dir : candidates) {
    if (in.exists(joinPath({dir, "dist", "server.js"}, in.style))) return dir;  // already clean
  }
  return Status::Error(kRuntimeNotFound);
}

Result<std::string> resolveRuntimeDir() {
  RuntimeSearchInputs in;
  in.overrideDir = platform::getEnv("KESTRELBAY_RUNTIME_DIR");
  in.makeAbsolute = platform::absolutePath;
  in.executablePath = platform::executablePath;
  in.workingDirectory = platform::workingDirectory;
  in.exists = platform::pathExists;
  in.style = platform::pathStyle();
  return resolveRuntimeDir(in);
}

}  // namespace kb
