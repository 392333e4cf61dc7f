// The data directory's one rule: nobody but its owner may change it. Every writer of its files
// (tray.log, desktop-config.json, update-notice) prepares it first, and tray mode and the smoke
// test check it before anything starts. Where it is (appDataDir) is the program's setting
// (main/config.h).
#pragma once

#include <string>

#include "base/status.h"

namespace kb {

// Refuses a data directory that someone else could change: one that belongs to another user or
// that its group or others may write to ("the data directory <dir> can be changed by other users:
// <reason>"). A directory that does not exist yet passes (its writers create it owner-only).
// Always passes on Windows.
Status checkDataDir(const std::string& dir);
// Creates the data directory when missing (0700), then checks it as checkDataDir does: what a
// writer of the directory's files calls first.
Status prepareDataDir(const std::string& dir);

}  // namespace kb
