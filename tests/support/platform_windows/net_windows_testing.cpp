// The test programs' client end of a loopback connection (tests/support/platform/net_testing.h)
// with Winsock: a stream of the same kind as those the listener accepts (net_windows.cpp).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <string>

#include "platform_windows/net_windows_internal.h"
#include "platform_windows/util_windows.h"
#include "support/platform/net_testing.h"

namespace kb::platform {

Result<std::unique_ptr<TcpStream>> connectLoopback(std::uint16_t port) {
  auto s = newSocket();
  if (!s) return s.status();
  sockaddr_in address = loopback(port);
  if (::connect(s->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    return win::windowsError("cannot connect to 127.0.0.1:" + std::to_string(port),
                             static_cast<DWORD>(error));
  }
  return streamOnSocket(std::move(*s), "cannot create an event");
}

}  // namespace kb::platform
