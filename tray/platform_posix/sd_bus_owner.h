// Owners of sd-bus objects for the status-notifier tray and its tests: a connection is flushed
// and closed, a message released, when its owner goes. They call sd-bus through
// desktop_libraries.h, which loads it if the owned object came from a directly linked copy.
#pragma once

#include <memory>

#include "platform_posix/desktop_libraries.h"

namespace kb::posix {

struct BusDeleter {
  void operator()(sd_bus* bus) const {
    (void)loadDesktopLibraries();
    lib().sd_bus_flush_close_unref(bus);
  }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const {
    (void)loadDesktopLibraries();
    lib().sd_bus_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

}  // namespace kb::posix
