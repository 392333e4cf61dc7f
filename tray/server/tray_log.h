// tray.log, the program's one log, in the data directory: the library server's output lines as it
// wrote them, and the program's own failure lines ("<local RFC 3339 time>: <message>"). It is
// appended to, never truncated. Everything that writes it goes through here: the supervisor (the
// server's output and its launch failures), the shell, the menu and the update side.
//
// Threads: every function is safe on any thread; each failure line is one write of its own.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "platform/system.h"

namespace kb {

inline constexpr char kLogFileName[] = "tray.log";

// Creates the data directory (prepareDataDir) and opens <dataDir>/tray.log for appending: not in a
// directory that others could change, and never through a symbolic link in the log's place.
Result<std::unique_ptr<platform::WritableFile>> openLog(const std::string& dataDir);

// Appends one "<local RFC 3339 time>: <message>" line to tray.log in `dataDir`, creating the
// directory; failures are ignored.
void appendFailureLine(const std::string& dataDir, const std::string& message);

}  // namespace kb
