// Fuzz target "readiness": the reader of the library server's readiness reply. A reply it takes
// is decided by its first value alone (bytes after it change nothing), and the same flag and
// reasons written out as a plain reply read back unchanged.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/readiness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = kb::readReadinessReply(body);
  if (!reply) return 0;

  FUZZ_CHECK(kb::readReadinessReply(std::string(body) + "]\x01") == reply);

  // The reasons came out of the JSON reader, so they are valid UTF-8 and dump() cannot throw.
  const nlohmann::json plain = {{"ready", reply->ready}, {"reasons", reply->reasons}};
  FUZZ_CHECK(kb::readReadinessReply(plain.dump()) == reply);
  return 0;
}
