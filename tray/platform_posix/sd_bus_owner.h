// Owners of sd-bus objects for the status-notifier tray and its tests: a connection is flushed
// and closed, a message released, when its owner goes.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace kb::posix {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

}  // namespace kb::posix
