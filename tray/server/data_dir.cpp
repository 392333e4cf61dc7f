/*
 * Turns the platform's ownership check into a verdict on the data directory, with messages that
 * name it; a writer's path creates the directory first.
 */
#include "server/data_dir.h"

#include "platform/system.h"

namespace kb {

Status checkDataDir(const std::string& dir) {
  Status s = platform::checkOnlyOwnerCanChange(dir, platform::TrustedOwner::this_user);
  if (s.ok() || s.code() == StatusCode::not_found) return Status::Ok();
  if (s.code() == StatusCode::failed_precondition) {
    return Status::Error(
        s.code(), "the data directory " + dir + " can be changed by other users: " + s.message());
  }
  // A check that could not be made refuses the directory too, just as a failed one does.
  return Status::Error(s.code(),
                       "the data directory " + dir + " could not be checked: " + s.message());
}

Status prepareDataDir(const std::string& dir) {
  if (Status s = platform::makeDirectories(dir, 0700); !s.ok()) return s;
  return checkDataDir(dir);
}

}  // namespace kb
