/*
 * Gives status codes their printable names and ends the program when a failed Result is asked for
 * its value. The names sit in a table indexed by the enumerator's number.
 */
#include "base/status.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>

namespace kb {

const char* statusCodeName(StatusCode code) {
  // In the order of the enumeration.
  static constexpr const char* kNames[] = {"ok",
                                           "unknown",
                                           "invalid_argument",
                                           "not_found",
                                           "already_exists",
                                           "failed_precondition",
                                           "deadline_exceeded",
                                           "unavailable",
                                           "internal"};
  // Stops the build when the counts differ; it can't notice two names in the wrong order.
  static_assert(std::size(kNames) == static_cast<std::size_t>(StatusCode::internal) + 1);
  const auto index = static_cast<std::size_t>(code);
  // A number outside the enumeration, as a cast can make, must not index past the table.
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

std::ostream& operator<<(std::ostream& out, StatusCode code) { return out << statusCodeName(code); }

void abortOnFailedResult(const Status& status) {
  std::fprintf(stderr, "internal error: value of a failed Result: %s\n", status.message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kb
