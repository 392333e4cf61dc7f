// Fuzz target "version": version parsing and comparison. The input holds three version texts
// separated by the first two line feeds (the third keeps any later ones). Comparison must be a
// total order on what it sees: reflexive, antisymmetric and transitive on the three texts, and
// equal exactly when the parsed numbers are equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/version.h"

namespace {

using kb::updater::compareVersions;
using kb::updater::parseVersion;

std::string_view nextPart(std::string_view& rest) {
  const std::size_t feed = rest.find('\n');
  const std::string_view part = rest.substr(0, feed);
  rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view a = nextPart(rest);
  const std::string_view b = nextPart(rest);
  const std::string_view c = rest;
  const std::string_view texts[] = {a, b, c};

  for (const std::string_view x : texts) {
    FUZZ_CHECK(compareVersions(x, x) == 0);
    // One leading lower-case "v" is not part of the version.
    if (x.empty() || x.front() != 'v')
      FUZZ_CHECK(parseVersion("v" + std::string(x)) == parseVersion(x));
    for (const std::string_view y : texts) {
      const int xy = compareVersions(x, y);
      FUZZ_CHECK(xy == -1 || xy == 0 || xy == 1);
      FUZZ_CHECK(xy == -compareVersions(y, x));
      FUZZ_CHECK((xy == 0) == (parseVersion(x) == parseVersion(y)));
      for (const std::string_view z : texts) {
        // x <= y and y <= z give x <= z; with a strict step the result is strict.
        const int yz = compareVersions(y, z);
        if (xy <= 0 && yz <= 0) {
          const int xz = compareVersions(x, z);
          FUZZ_CHECK(xz <= 0);
          if (xy < 0 || yz < 0) FUZZ_CHECK(xz < 0);
        }
      }
    }
  }
  return 0;
}
