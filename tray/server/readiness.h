// The readiness query: asks the running library server whether its background work is done, so
// that it may be stopped for an update.
//
// Threads: every function is safe on any thread and keeps no state. queryReadiness() blocks the
// calling thread for at most about its time limit and holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/server_state.h"
#include "server/desktop_token.h"

namespace kb {

struct Readiness {
  bool ready = false;
  std::vector<std::string> reasons;  // in the server's order
  friend bool operator==(const Readiness&, const Readiness&) = default;
};

// The one reason given when the running server's answer is missing or unusable.
inline constexpr char kCouldNotVerify[] = "could not verify background work";
// The server's route, on 127.0.0.1 at its port.
inline constexpr char kReadinessPath[] = "/api/internal/update-readiness";

// Decodes the first JSON value of a reply body; whatever follows it is not read. The value must
// be an object or null. Keys match "ready" and "reasons" without regard to letter case, other
// keys are ignored, and a key given twice takes its later value. "ready" is a boolean or null
// (false); "reasons" an array of strings or null (empty). Gives nullopt for an empty body, a
// syntax error, another top-level value, or a value of another type for either key (a null
// among the reasons included).
std::optional<Readiness> readReadinessReply(std::string_view body);

// The whole query for a server in `serverState` that listens on `port`:
//   "stopped", "error"      ready, no reasons, no request (no server runs that could be busy)
//   "starting", "stopping"  not ready, the one reason "server is <state>"
//   "running"               GET http://127.0.0.1:<port>/api/internal/update-readiness with the
//                           token header; the whole exchange (connect, send, head, body) ends
//                           within `limit`. Status 200 and a decodable body: its ready flag and
//                           reasons as they are. Anything else (no connection, the limit, a
//                           transport error, another status, an undecodable body): not ready,
//                           kCouldNotVerify.
Readiness queryReadiness(ServerState serverState, std::int64_t port, const DesktopToken& token,
                         std::chrono::milliseconds limit = std::chrono::seconds(3));

// "Update waits for: " followed by the reasons joined by ", " (just "Update waits for: " when
// there are none).
std::string waitingMessage(const std::vector<std::string>& reasons);

}  // namespace kb
