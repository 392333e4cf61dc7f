/*
 * Opens the log for appending once its directory is prepared; a failure line opens, writes and
 * closes it anew, so callers share no handle.
 */
#include "server/tray_log.h"

#include <chrono>

#include "base/path.h"
#include "server/data_dir.h"

namespace kb {
namespace {

std::string logPath(const std::string& dataDir) {
  return joinPath({dataDir, kLogFileName}, platform::pathStyle());
}

}  // namespace

Result<std::unique_ptr<platform::WritableFile>> openLog(const std::string& dataDir) {
  // When the directory cannot be prepared, its status is returned and the log is not opened.
  if (Status s = prepareDataDir(dataDir); !s) return s;
  return platform::openForAppend(logPath(dataDir), 0600);
}

void appendFailureLine(const std::string& dataDir, const std::string& message) {
  auto log = openLog(dataDir);
  if (!log.ok()) return;
  (void)(*log)->write(platform::localTimeRfc3339(std::chrono::system_clock::now()) + ": " +
                      message + "\n");
  (void)(*log)->close();
}

}  // namespace kb
