#include "server/server_launch.h"

#include <utility>

namespace kb {

ServerLauncher::ServerLauncher(std::int64_t port, bool exitOnFailure, DesktopToken token,
                               SupervisorHooks hooks)
    : supervisor_(port, exitOnFailure, std::move(token), std::move(hooks)) {}

ServerLauncher::~ServerLauncher() {
  supervisor_.stop();
  thread_.join();
}

void ServerLauncher::start() {
  thread_.start([this] { supervisor_.start(supervisor_.port()); });
}

bool ServerLauncher::stopForUpdate(std::chrono::milliseconds limit) {
  const ServerState before = supervisor_.currentState();
  supervisor_.stop();  // also keeps a launch from starting one later
  // A server that never ran, or that ended by itself, leaves nothing to wait for.
  if (before == ServerState::stopped || before == ServerState::error) return true;
  return supervisor_.waitForState(ServerState::stopped, limit);
}

bool ServerLauncher::finish(std::chrono::milliseconds limit) { return thread_.joinWithin(limit); }

}  // namespace kb
