// The client end of a loopback connection, for the test programs, which talk to the program's
// listeners through it. Each backend defines it in a file of its own
// (platform_<backend>/net_<backend>_testing.cpp) that only the test programs link.
#pragma once

#include <cstdint>
#include <memory>

#include "base/status.h"
#include "platform/net.h"

namespace kb::platform {

// Connects to 127.0.0.1 at the port.
Result<std::unique_ptr<TcpStream>> connectLoopback(std::uint16_t port);

}  // namespace kb::platform
