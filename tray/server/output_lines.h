// The library server's output, cut into the lines that go to tray.log and that the supervisor
// looks through for the readiness line.
//
// Threads: readLines() blocks the calling thread (an output reader) until the pipe ends, and
// keeps no state between calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/process.h"

namespace kb {

// The longest output line kept whole, without its line feed; longer ones are split there.
inline constexpr std::size_t kMaxLineBytes = 65535;

// Splits what the pipe gives into lines: the bytes before each line feed, less one carriage
// return right before it; a last line without a line feed counts too. A line longer than
// kMaxLineBytes is handed on in pieces of that size, so that the pipe keeps being read.
void readLines(platform::PipeReader& reader, const std::function<void(std::string_view)>& onLine);

}  // namespace kb
