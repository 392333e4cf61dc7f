// The desktop notifications of the status-notifier tray (notifications_posix.h).
#include "platform_posix/notifications_posix.h"

#include <cstring>
#include <utility>

#include "platform_posix/sd_bus_owner.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a click on the notification's body invokes.
constexpr const char* kDefaultAction = "default";
// "normal" of the urgency levels 0, 1, 2.
constexpr std::uint8_t kNormalUrgency = 1;

bool hasButton(const platform::TrayNotification& n) {
  return !n.actionLabel.empty() && !n.actionKey.empty();
}

}  // namespace

std::vector<std::uint8_t> argbToRgba(const std::vector<std::uint8_t>& argb) {
  std::vector<std::uint8_t> rgba(argb.size());
  for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
    rgba[i] = argb[i + 1];
    rgba[i + 1] = argb[i + 2];
    rgba[i + 2] = argb[i + 3];
    rgba[i + 3] = argb[i];
  }
  return rgba;
}

DesktopNotifications::~DesktopNotifications() {
  // Replies and signals that come later find no handler: no callback runs after the tray.
  for (sd_bus_slot* slot : {callSlot_, actionSlot_, closedSlot_}) {
    if (slot != nullptr) lib().sd_bus_slot_unref(slot);
  }
}

Status DesktopNotifications::start() {
  // From any sender: the one that counts is known only from the reply to Notify.
  int r = lib().sd_bus_match_signal(bus_, &actionSlot_, nullptr, kPath, kInterface, "ActionInvoked",
                                    &onActionInvoked, this);
  if (r >= 0) {
    r = lib().sd_bus_match_signal(bus_, &closedSlot_, nullptr, kPath, kInterface,
                                  "NotificationClosed", &onClosed, this);
  }
  if (r < 0) return posixError("tray: watch for notification clicks", -r);
  return Status::Ok();
}

void DesktopNotifications::show(platform::TrayNotification notification,
                                std::optional<IconPixmap> image) {
  waiting_.push_back({std::move(notification), std::move(image)});
  if (callSlot_ == nullptr) sendNext();
}

int DesktopNotifications::appendNotify(sd_bus_message* m, const Queued& q) const {
  const platform::TrayNotification& n = q.notification;
  int r = lib().sd_bus_message_append(m, "susss", "Kestrelbay", currentId_, "", n.title.c_str(),
                                      n.text.c_str());
  // The default action makes a click on the body count; the button, when there is one (a label
  // and a key), does the same under its own key. The default action has no label: services
  // that show it as a button as well leave out a button without one.
  if (r >= 0) r = lib().sd_bus_message_open_container(m, 'a', "s");
  if (r >= 0) r = lib().sd_bus_message_append(m, "ss", kDefaultAction, "");
  if (r >= 0 && hasButton(n)) {
    r = lib().sd_bus_message_append(m, "ss", n.actionKey.c_str(), n.actionLabel.c_str());
  }
  if (r >= 0) r = lib().sd_bus_message_close_container(m);

  if (r >= 0) r = lib().sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && q.image) {
    const IconPixmap& p = *q.image;
    const std::vector<std::uint8_t> rgba = argbToRgba(p.argb);
    r = lib().sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = lib().sd_bus_message_append(m, "s", "image-data");
    if (r >= 0) r = lib().sd_bus_message_open_container(m, 'v', "(iiibiiay)");
    if (r >= 0) r = lib().sd_bus_message_open_container(m, 'r', "iiibiiay");
    // Width, height, bytes per row, alpha, bits per sample, samples per pixel.
    if (r >= 0) {
      r = lib().sd_bus_message_append(m, "iiibii", p.width, p.height, p.width * 4, 1, 8, 4);
    }
    if (r >= 0) r = lib().sd_bus_message_append_array(m, 'y', rgba.data(), rgba.size());
    if (r >= 0) r = lib().sd_bus_message_close_container(m);
    if (r >= 0) r = lib().sd_bus_message_close_container(m);
    if (r >= 0) r = lib().sd_bus_message_close_container(m);
  }
  if (r >= 0) r = lib().sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = lib().sd_bus_message_append(m, "sv", "urgency", "y", kNormalUrgency);
  if (r >= 0) r = lib().sd_bus_message_close_container(m);
  if (r >= 0) r = lib().sd_bus_message_close_container(m);
  if (r >= 0) r = lib().sd_bus_message_append(m, "i", -1);  // the service's own timeout
  return r;
}

void DesktopNotifications::sendNext() {
  while (!waiting_.empty()) {
    sd_bus_message* raw = nullptr;
    int r = lib().sd_bus_message_new_method_call(bus_, &raw, kService, kPath, kInterface, "Notify");
    MessagePtr call(raw);
    if (r >= 0) r = appendNotify(raw, waiting_.front());
    if (r >= 0) {
      r = lib().sd_bus_call_async(bus_, &callSlot_, raw, &onNotifyReply, this, callTimeoutUsec_);
    }
    if (r >= 0) return;
    // Not sent (the connection is closing): shown nowhere.
    callSlot_ = nullptr;
    waiting_.pop_front();
  }
}

int DesktopNotifications::onNotifyReply(sd_bus_message* reply, void* userdata,
                                        sd_bus_error* /*error*/) {
  auto* self = static_cast<DesktopNotifications*>(userdata);
  lib().sd_bus_slot_unref(std::exchange(self->callSlot_, nullptr));
  Queued sent = std::move(self->waiting_.front());
  self->waiting_.pop_front();
  std::uint32_t id = 0;
  const char* sender = lib().sd_bus_message_get_sender(reply);
  // An error (no service, a refusal, the timeout) or a reply without an id: nothing shown.
  const bool shown = !lib().sd_bus_message_is_method_error(reply, nullptr) &&
                     lib().sd_bus_message_read(reply, "u", &id) > 0 && id != 0 && sender != nullptr;
  if (shown) {
    self->currentId_ = id;
    self->currentService_ = sender;
    self->current_ = std::move(sent.notification);
  }
  // The next goes out first, so that a callback that shows another one queues behind it.
  self->sendNext();
  if (shown && self->current_.onShown) self->current_.onShown();
  return 0;
}

bool DesktopNotifications::fromCurrentService(sd_bus_message* m) const {
  const char* sender = lib().sd_bus_message_get_sender(m);
  return currentId_ != 0 && sender != nullptr && currentService_ == sender;
}

int DesktopNotifications::onActionInvoked(sd_bus_message* m, void* userdata,
                                          sd_bus_error* /*error*/) {
  auto* self = static_cast<DesktopNotifications*>(userdata);
  std::uint32_t id = 0;
  const char* key = nullptr;
  if (lib().sd_bus_message_read(m, "us", &id, &key) <= 0) return 0;
  if (!self->fromCurrentService(m) || id != self->currentId_) return 0;
  const platform::TrayNotification& n = self->current_;
  const bool click = std::strcmp(key, kDefaultAction) == 0 || (hasButton(n) && n.actionKey == key);
  if (click && n.onClicked) {
    // A copy: the click may show another notification, which replaces current_.
    const std::function<void()> onClicked = n.onClicked;
    onClicked();
  }
  return 0;
}

int DesktopNotifications::onClosed(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<DesktopNotifications*>(userdata);
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  if (lib().sd_bus_message_read(m, "uu", &id, &reason) <= 0) return 0;
  if (!self->fromCurrentService(m) || id != self->currentId_) return 0;
  self->currentId_ = 0;
  self->currentService_.clear();
  self->current_ = {};
  return 0;
}

}  // namespace kb::posix
