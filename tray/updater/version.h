// Release versions: three numbers read from the front of a version text, compared as numbers.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace kb::updater {

struct VersionTriple {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend bool operator==(const VersionTriple&, const VersionTriple&) = default;
};

// Reads "major.minor.patch" from the front of the text, after at most one lower-case "v".
// Each number may be preceded by blanks (not a line break) and one sign. The scan stops for good
// at the first character that does not fit, or at a number beyond the signed 64-bit range;
// places it did not reach stay 0. Never fails: "1.2.3-beta.1" reads as 1,2,3 and "x" as 0,0,0.
VersionTriple parseVersion(std::string_view text);

// -1 when a is older than b, 0 when their three numbers are equal, 1 when a is newer.
int compareVersions(std::string_view a, std::string_view b);

// The rule for a version's text wherever it names a file or is kept in one (the downloaded
// installer's name, the version a release signs, the noticed update): 1 to 128 ASCII letters,
// digits, ".", "-", "+" and "_", never "..". A text that breaks it gets an error that names it
// (bytes outside printable ASCII as \xHH, cut after 128 bytes with "...").
Status checkVersionText(std::string_view text);

}  // namespace kb::updater
