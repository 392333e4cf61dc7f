// Desktop notifications of the status-notifier tray (tray_sni_posix.cpp): the client side of
// org.freedesktop.Notifications on the tray's bus connection.
//
// Threads: everything here runs on the tray thread, which owns the connection; the tray takes
// notify() calls from other threads under its own lock and hands them over in its loop.
//
// Each notification goes out as one asynchronous Notify call, bounded by the tray's call
// timeout; the next waits for its reply, so that it replaces the one shown before. A reply with
// an id makes the notification the current one, remembered with the connection that answered;
// only that connection's ActionInvoked for the current id counts as a click (any client on the
// bus can send signals). NotificationClosed for the current id forgets it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/tray.h"
#include "platform_posix/desktop_libraries.h"
#include "platform_posix/tray_sni_posix.h"

namespace kb::posix {

class DesktopNotifications {
 public:
  // On the tray thread; `bus` outlives the object.
  DesktopNotifications(sd_bus* bus, std::uint64_t callTimeoutUsec)
      : bus_(bus), callTimeoutUsec_(callTimeoutUsec) {}
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Listens for the service's signals (ActionInvoked, NotificationClosed).
  Status start();

  // Sends the notification with `image` as its picture (none when empty), after the ones
  // still waiting for their reply.
  void show(platform::TrayNotification notification, std::optional<IconPixmap> image);

 private:
  struct Queued {
    platform::TrayNotification notification;
    std::optional<IconPixmap> image;
  };

  void sendNext();
  int appendNotify(sd_bus_message* m, const Queued& q) const;

  static int onNotifyReply(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int onActionInvoked(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onClosed(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // Whether the signal comes from the connection that showed the current notification.
  bool fromCurrentService(sd_bus_message* m) const;

  sd_bus* const bus_;
  const std::uint64_t callTimeoutUsec_;
  sd_bus_slot* actionSlot_ = nullptr;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* callSlot_ = nullptr;  // the Notify call on its way, if any
  std::deque<Queued> waiting_;       // the first is the one on its way while callSlot_ is set
  // The notification shown last: its id (0: none), the unique name of the connection that
  // answered, and its click.
  std::uint32_t currentId_ = 0;
  std::string currentService_;
  platform::TrayNotification current_;
};

// ARGB32 in network byte order (IconPixmap) as RGBA bytes, the order of "image-data".
std::vector<std::uint8_t> argbToRgba(const std::vector<std::uint8_t>& argb);

}  // namespace kb::posix
