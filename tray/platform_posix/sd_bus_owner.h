// Owners of the sd-bus objects of the status-notifier tray: a connection is flushed and closed,
// a message released, when its owner goes. Only for objects that the loaded library made
// (desktop_libraries.h), which is loaded before the first of them exists.
#pragma once

#include <memory>

#include "platform_posix/desktop_libraries.h"

namespace kb::posix {

struct BusDeleter {
  void operator()(sd_bus* bus) const { lib().sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { lib().sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

}  // namespace kb::posix
