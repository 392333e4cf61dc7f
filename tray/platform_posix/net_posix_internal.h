// Pieces of net_posix.cpp that the test programs' client end of a connection
// (tests/support/platform_posix/net_posix_testing.cpp) shares with the listener. Included only
// by the backend and its test support.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "base/status.h"
#include "platform/net.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {

// 127.0.0.1 at the port.
sockaddr_in loopbackAddress(std::uint16_t port);
// The stream on a connected non-blocking socket.
Result<std::unique_ptr<TcpStream>> streamOnSocket(posix::UniqueFd socket);

}  // namespace kb::platform
