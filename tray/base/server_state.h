// The library server's states as the supervisor sees them, shared by the supervisor, the tray
// and the updater (which asks a running server whether it may be stopped).
#pragma once

#include <string_view>

namespace kb {

enum class ServerState { stopped, starting, running, stopping, error };

// "stopped", "starting", "running", "stopping", "error": the names the smoke test prints.
constexpr std::string_view serverStateName(ServerState s) {
  switch (s) {
    case ServerState::stopped:
      return "stopped";
    case ServerState::starting:
      return "starting";
    case ServerState::running:
      return "running";
    case ServerState::stopping:
      return "stopping";
    case ServerState::error:
      return "error";
  }
  return "unknown";
}

}  // namespace kb
