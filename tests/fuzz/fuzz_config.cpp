// Fuzz target "config": the desktop configuration file reader (decodeConfig) and the
// KESTRELBAY_PORT rule (parsePortOverride), each given the whole input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "main/config.h"

namespace {

// The port rule's meaning, told by the standard library: one optional sign, then decimal digits
// that fit a signed 64-bit integer, and nothing else.
std::optional<std::int64_t> expectedPort(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view rest = plus ? text.substr(1) : text;
  if (rest.empty() || (plus && rest.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The file only overlays what it validly says: from two starting points that differ in every
  // field, each field either takes the same value from the file in both or keeps its own start.
  const kb::DesktopConfig start1;
  const kb::DesktopConfig start2{-7, !start1.launchAtLogin, !start1.openBrowserAtLaunch};
  kb::DesktopConfig got1 = start1;
  kb::DesktopConfig got2 = start2;
  kb::decodeConfig(text, got1);
  kb::decodeConfig(text, got2);
  FUZZ_CHECK(got1.port == got2.port || (got1.port == start1.port && got2.port == start2.port));
  FUZZ_CHECK(
      got1.launchAtLogin == got2.launchAtLogin ||
      (got1.launchAtLogin == start1.launchAtLogin && got2.launchAtLogin == start2.launchAtLogin));
  FUZZ_CHECK(got1.openBrowserAtLaunch == got2.openBrowserAtLaunch ||
             (got1.openBrowserAtLaunch == start1.openBrowserAtLaunch &&
              got2.openBrowserAtLaunch == start2.openBrowserAtLaunch));

  // What was taken, written in the file's own form, reads back unchanged over any start.
  kb::DesktopConfig again = start2;
  kb::decodeConfig(kb::encodeConfig(got1), again);
  FUZZ_CHECK(again == got1);

  FUZZ_CHECK(kb::parsePortOverride(text) == expectedPort(text));
  return 0;
}
