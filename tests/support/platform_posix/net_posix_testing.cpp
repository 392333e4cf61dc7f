// The test programs' client end of a loopback connection (tests/support/platform/net_testing.h)
// with BSD sockets: a stream of the same kind as those the listener accepts (net_posix.cpp).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform_posix/net_posix_internal.h"
#include "platform_posix/util_posix.h"
#include "support/platform/net_testing.h"

namespace kb::platform {

using posix::posixError;
using posix::UniqueFd;

Result<std::unique_ptr<TcpStream>> connectLoopback(std::uint16_t port) {
  const std::string context = "connect to 127.0.0.1:" + std::to_string(port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return posixError(context, errno);
  const sockaddr_in address = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return posixError(context, errno);
    // The connection completes in the background; wait for it and collect its outcome.
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, -1);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return posixError(context, errno);
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) return posixError(context, err);
  }
  return streamOnSocket(std::move(fd));
}

}  // namespace kb::platform
