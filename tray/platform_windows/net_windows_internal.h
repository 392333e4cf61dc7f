// Pieces of net_windows.cpp that the test programs' client end of a connection
// (tests/support/platform_windows/net_windows_testing.cpp) shares with the listener. Included
// only by the backend and its test support.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "platform/net.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {

// An overlapped TCP socket that no child process inherits; starts Winsock first.
Result<win::ScopedSocket> newSocket();
// 127.0.0.1 at the port.
sockaddr_in loopback(std::uint16_t port);
// The stream on a connected socket; `eventError` is the error's context when the stream's events
// can't be created.
Result<std::unique_ptr<TcpStream>> streamOnSocket(win::ScopedSocket socket,
                                                  std::string_view eventError);

}  // namespace kb::platform
