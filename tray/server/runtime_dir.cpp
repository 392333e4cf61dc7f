/*
 * Settles which folder the library server runs from, then asks whether anyone else could change
 * it. The search takes the override or the first fitting candidate, and its result goes through
 * the ownership test before a caller sees it. Both steps reach the system only through the
 * functions in RuntimeSearchInputs; the overload that takes just an order fills these from the
 * platform layer.
 */
#include "server/runtime_dir.h"

#include <vector>

#include "platform/system.h"

namespace kb {
namespace {

// The folder and what runs from it: the server's executable and its script, and the dist folder
// in which someone could swap the script.
Status checkRuntimeFolder(const std::string& dir, const RuntimeSearchInputs& in) {
  if (!in.checkOwner) return Status::Ok();
  const std::string dist = joinPath({dir, "dist"}, in.style);
  for (const std::string& path : {dir, dist, joinPath({dist, "server.js"}, in.style),
                                  joinPath({dir, in.executableName}, in.style)}) {
    Status s = in.checkOwner(path);
    // A path that passes or is missing leads on to the next one, and the first refusal ends the
    // loop. With several bad paths the message therefore reports the earliest in the order folder,
    // dist, script, executable.
    if (s.ok() || s.code() == StatusCode::not_found) continue;
    // This code is the check's answer that others can change the path. Any other failure means the
    // check reached no answer, which refuses the folder too, in different words.
    if (s.code() == StatusCode::failed_precondition) {
      return Status::Error(
          s.code(), "runtime folder " + dir + " can be changed by other users: " + s.message());
    }
    return Status::Error(s.code(),
                         "runtime folder " + dir + " could not be checked: " + s.message());
  }
  return Status::Ok();
}

Result<std::string> findRuntimeDir(const RuntimeSearchInputs& in) {
  // Returning here means that a set override works even when the executable's own path cannot be
  // found.
  if (in.overrideDir && !in.overrideDir->empty()) return in.makeAbsolute(*in.overrideDir);

  auto exe = in.executablePath();
  if (!exe.ok()) return exe.status();
  const std::string exeDir = dirName(*exe, in.style);

  std::vector<std::string> candidates;
  if (in.order == RuntimeSearch::development) {
    auto cwdResult = in.workingDirectory();
    // A failed lookup does not end the search: cwd stays empty and the two candidates become
    // relative paths, the second one plain "runtime".
    const std::string cwd = cwdResult.ok() ? *cwdResult : std::string();
    candidates.push_back(joinPath({cwd, kDevelopmentFolder, "runtime"}, in.style));
    candidates.push_back(joinPath({cwd, "runtime"}, in.style));
  }
  candidates.push_back(joinPath({exeDir, "runtime"}, in.style));
  // joinPath resolves the "..", so an executable in /opt/kb/bin gives /opt/kb/runtime.
  candidates.push_back(joinPath({exeDir, "..", "runtime"}, in.style));
  candidates.push_back(joinPath({exeDir, "resources", "runtime"}, in.style));
  candidates.push_back(joinPath({exeDir, "..", "Resources", "runtime"}, in.style));
  for (const auto& dir : candidates) {
    if (in.exists(joinPath({dir, "dist", "server.js"}, in.style))) return dir;  // already clean
  }
  return Status::Error(kRuntimeNotFound);
}

}  // namespace

Result<std::string> resolveRuntimeDir(const RuntimeSearchInputs& in) {
  Result<std::string> dir = findRuntimeDir(in);
  if (!dir) return dir;
  if (Status s = checkRuntimeFolder(*dir, in); !s) return s;
  return dir;
}

Result<std::string> resolveRuntimeDir(RuntimeSearch order) {
  RuntimeSearchInputs in;
  in.order = order;
  in.overrideDir = platform::getEnv("KESTRELBAY_RUNTIME_DIR");
  in.makeAbsolute = platform::absolutePath;
  in.executablePath = platform::executablePath;
  in.workingDirectory = platform::workingDirectory;
  in.exists = platform::pathExists;
  in.style = platform::pathStyle();
  in.executableName = platform::runtimeExecutableName();
  in.checkOwner = [](const std::string& path) {
    return platform::checkOnlyOwnerCanChange(path,
                                             platform::TrustedOwner::this_user_or_administrator);
  };
  return resolveRuntimeDir(in);
}

}  // namespace kb
