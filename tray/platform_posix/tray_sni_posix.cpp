// The desktop tray of the POSIX build (platform/tray.h): a StatusNotifierItem with its menu
// served as com.canonical.dbusmenu, both spoken over the session bus with sd-bus. Panels of
// KDE Plasma, Xfce, LXQt, MATE, Cinnamon and waybar show it; GNOME with its AppIndicator
// extension. Each tooltip change is also a line on standard error, as in the headless tray.
// This file holds the item (its properties, Activate, the registration with the watcher, the
// icon and the tooltip), the tray's loop and the choice of tray (createTray()); the menu object
// is the menu export (dbus_menu_posix.h), the notifications the notifications client
// (notifications_posix.h), both sharing the tray's connection.
//
// Threads: the bus connection, its objects and every signal it sends belong to the tray thread
// (the one that made the tray and runs run()). Other threads change the tooltip, the icon or a
// menu entry under mu_ (a menu entry through the menu's change listener, which only marks the
// menu changed) and wake the loop through an eventfd; the loop then tells the bus, the menu's
// changes through the menu export. destroy() works the same way: the loop releases the item's
// name and returns. notify() too: the loop hands the notification to the notifications client.
//
// The item owns org.kde.StatusNotifierItem-<pid>-1 and registers with
// org.kde.StatusNotifierWatcher, again whenever a watcher appears or restarts; without a
// watcher it stays exported and waits. When the bus connection ends (the desktop session ended)
// run() returns, and the program goes through its exit sequence.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray.h"
#include "platform_posix/dbus_menu_posix.h"
#include "platform_posix/desktop_libraries.h"
#include "platform_posix/notifications_posix.h"
#include "platform_posix/sd_bus_owner.h"
#include "platform_posix/tray_posix_internal.h"
#include "platform_posix/tray_sni_posix.h"
#include "platform_posix/util_posix.h"

namespace kb::posix {

Result<std::vector<IconPixmap>> decodeIconPixmaps(const std::vector<std::uint8_t>& png) {
  if (Status s = platform::checkPngImage(png); !s) return s;
  if (Status s = loadDesktopLibraries(); !s) return s;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!posix::lib().png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return Status::Error(std::string("tray icon: ") + image.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide ||
      image.height > kMaxIconSide) {
    const std::string size = std::to_string(image.width) + " x " + std::to_string(image.height);
    posix::lib().png_image_free(&image);
    return Status::Error("tray icon: " + size + " pixels is not an icon size (at most " +
                         std::to_string(kMaxIconSide) + " on a side)");
  }
  // Bytes A, R, G, B of each pixel in this order: ARGB32 in network byte order.
  image.format = PNG_FORMAT_ARGB;
  IconPixmap full;
  full.width = static_cast<int>(image.width);
  full.height = static_cast<int>(image.height);
  full.argb.resize(PNG_IMAGE_SIZE(image));
  if (!posix::lib().png_image_finish_read(&image, nullptr, full.argb.data(), 0, nullptr)) {
    const std::string message = image.message;
    posix::lib().png_image_free(&image);
    return Status::Error("tray icon: " + message);
  }
  std::vector<IconPixmap> pixmaps;
  // Half the size as well, each pixel the mean of four, for panels smaller than the image.
  if (full.width >= 32 && full.width % 2 == 0 && full.height % 2 == 0) {
    IconPixmap half;
    half.width = full.width / 2;
    half.height = full.height / 2;
    half.argb.resize(static_cast<std::size_t>(half.width) * half.height * 4);
    const std::size_t row = static_cast<std::size_t>(full.width) * 4;
    for (int y = 0; y < half.height; ++y) {
      for (int x = 0; x < half.width; ++x) {
        const std::size_t at = static_cast<std::size_t>(2 * y) * row + 8u * x;
        for (std::size_t c = 0; c < 4; ++c) {
          const unsigned sum = full.argb[at + c] + full.argb[at + 4 + c] + full.argb[at + row + c] +
                               full.argb[at + row + 4 + c];
          half.argb[(static_cast<std::size_t>(y) * half.width + x) * 4 + c] =
              static_cast<std::uint8_t>((sum + 2) / 4);
        }
      }
    }
    pixmaps.push_back(std::move(half));
  }
  pixmaps.push_back(std::move(full));
  return pixmaps;
}

std::string statusNotifierItemName() {
  return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
}

}  // namespace kb::posix

namespace kb::platform {
namespace {

using posix::IconPixmap;
using posix::posixError;
using posix::UniqueFd;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The bound of every method call this tray waits for (taking and releasing its name).
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

using posix::BusPtr;
using posix::kMenuPath;
using posix::MessagePtr;
// What SD_BUS_VTABLE_START below refers to (desktop_libraries.h).
using posix::sd_bus_object_vtable_format;

// sd-bus results are negative errno values.
Status busError(const std::string& context, int r) { return posixError(context, -r); }

int appendPixmaps(sd_bus_message* m, const std::vector<IconPixmap>& pixmaps) {
  int r = posix::lib().sd_bus_message_open_container(m, 'a', "(iiay)");
  for (const IconPixmap& p : pixmaps) {
    if (r >= 0) r = posix::lib().sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = posix::lib().sd_bus_message_append(m, "ii", p.width, p.height);
    if (r >= 0) r = posix::lib().sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
    if (r >= 0) r = posix::lib().sd_bus_message_close_container(m);
  }
  if (r >= 0) r = posix::lib().sd_bus_message_close_container(m);
  return r;
}

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(BusPtr bus, UniqueFd wake, std::string name)
      : bus_(std::move(bus)),
        wake_(std::move(wake)),
        name_(std::move(name)),
        notifications_(bus_.get(), kCallTimeoutUsec),
        menuExport_(bus_.get()) {}

  ~StatusNotifierTray() override {
    if (menuExport_.menu()) menuExport_.menu()->setChangeListener({});
    {
      // A change still being told on another thread finishes before the tray goes.
      std::lock_guard lock(link_->mu);
      link_->tray = nullptr;
    }
    hide();
  }

  // Exports the objects, takes the name and watches for watchers. On the tray thread.
  Status start() {
    int r = posix::lib().sd_bus_add_object_vtable(bus_.get(), nullptr, kItemPath, kItemInterface,
                                                  kItemVtable, this);
    if (r < 0) return busError("tray: export the status item", r);
    if (Status s = menuExport_.start(); !s) return s;
    // A watcher that appears or restarts gets the item again.
    r = posix::lib().sd_bus_match_signal(bus_.get(), nullptr, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameOwnerChanged", &onNameOwnerChanged, this);
    if (r < 0) return busError("tray: watch for a status-notifier watcher", r);
    if (Status s = notifications_.start(); !s) return s;
    r = posix::lib().sd_bus_request_name(bus_.get(), name_.c_str(), 0);
    if (r < 0) return busError("tray: own the bus name " + name_, r);
    named_ = true;
    return Status::Ok();
  }

  Status setIcon(const std::vector<std::uint8_t>& png) override {
    Result<std::vector<IconPixmap>> pixmaps = posix::decodeIconPixmaps(png);
    if (!pixmaps) return pixmaps.status();
    std::lock_guard lock(mu_);
    pixmaps_ = std::move(*pixmaps);
    iconChanged_ = true;
    wakeLocked();
    return Status::Ok();
  }

  Status setTooltip(const std::string& text) override {
    const std::string line = posix::statusLine(text);
    std::lock_guard lock(mu_);  // keeps the lines in the order of the changes
    if (text == tooltip_) return Status::Ok();
    const bool newLine = line != posix::statusLine(tooltip_);
    tooltip_ = text;
    tooltipChanged_ = true;
    wakeLocked();
    if (newLine) {
      if (const int err = posix::writeAllFd(2, line + "\n"); err != 0) {
        return posixError("tray: write the status line", err);
      }
    }
    return Status::Ok();
  }

  Status attachMenu(std::shared_ptr<Menu> menu) override {
    if (menuExport_.menu()) menuExport_.menu()->setChangeListener({});
    menuExport_.setMenu(menu);
    {
      std::lock_guard lock(mu_);
      menuChanged_ = true;
      wakeLocked();
    }
    if (menu) {
      menu->setChangeListener([link = link_] {
        std::lock_guard linked(link->mu);
        if (link->tray == nullptr) return;
        std::lock_guard lock(link->tray->mu_);
        link->tray->menuChanged_ = true;
        link->tray->wakeLocked();
      });
    }
    return Status::Ok();
  }

  Status show() override {
    std::lock_guard lock(mu_);
    shown_ = true;
    showRequested_ = true;
    wakeLocked();
    return Status::Ok();
  }

  Status run() override {
    std::unique_lock<std::mutex> loop;
    Result<int> signals = posix::beginTrayLoop(loop);
    if (!signals) return signals.status();

    posix::CloseSignalHandlers handlers;
    for (;;) {
      if (applyChanges()) {
        hide();
        return Status::Ok();
      }
      int r;
      do {
        r = posix::lib().sd_bus_process(bus_.get(), nullptr);
      } while (r > 0);
      if (posix::lib().sd_bus_is_open(bus_.get()) <= 0) {
        // The session bus went away with the desktop session: the program ends as on a close
        // request.
        destroy();
        hide();
        return Status::Ok();
      }
      if (r < 0) return busError("tray: session bus", r);
      if (pendingChanges()) continue;  // a click changed something: tell the bus first

      const int events = posix::lib().sd_bus_get_events(bus_.get());
      if (events < 0) return busError("tray: session bus", events);
      pollfd fds[3] = {{posix::lib().sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                       {wake_.get(), POLLIN, 0},
                       {*signals, POLLIN, 0}};
      const int busWait = pollTimeout();
      const int noticeWait = unseenNoticeTimeout();
      const int wait = busWait < 0      ? noticeWait
                       : noticeWait < 0 ? busWait
                                        : std::min(busWait, noticeWait);
      if (::poll(fds, 3, wait) < 0 && errno != EINTR) {
        return posixError("tray: wait", errno);
      }
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      if (fds[2].revents != 0 && posix::drainCloseSignals(*signals)) destroy();
      showUnseenNoticeWhenDue();
    }
  }

  void destroy() override {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    destroyed_ = true;
    wakeLocked();
  }

  void setSessionEndHandler(std::function<void()> /*handler*/) override {
    // The end of the session shows here as the end of the bus connection, or as SIGTERM or
    // SIGHUP; each ends the loop like destroy(), and the exit sequence then does the clean-up.
  }

  void setActivateHandler(std::function<void()> handler) override {
    activateHandler_ = std::move(handler);
  }

  void notify(TrayNotification notification) override {
    std::lock_guard lock(mu_);
    waitingNotifications_.push_back(std::move(notification));
    wakeLocked();
  }

  void setUnseenIconNotice(TrayNotification notification,
                           std::chrono::milliseconds after) override {
    unseenNotice_ = std::move(notification);
    unseenAfter_ = after;
  }

 private:
  void wakeLocked() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  bool pendingChanges() {
    std::lock_guard lock(mu_);
    return destroyed_ || iconChanged_ || tooltipChanged_ || menuChanged_ || showRequested_ ||
           !waitingNotifications_.empty();
  }

  // The wait until sd-bus's next deadline (a reply it waits for), or without end when none.
  int pollTimeout() {
    std::uint64_t until = 0;
    if (posix::lib().sd_bus_get_timeout(bus_.get(), &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                  static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (until <= nowUsec) return 0;
    return static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, INT_MAX));
  }

  // The wait in milliseconds until the unseen-icon notice is due, or -1 for none.
  int unseenNoticeTimeout() const {
    if (!unseenNotice_ || !unseenDue_ || registered_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *unseenDue_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }

  // Once no watcher has taken the item in the time given: the notice, once.
  void showUnseenNoticeWhenDue() {
    if (!unseenNotice_ || !unseenDue_ || registered_) return;
    if (std::chrono::steady_clock::now() < *unseenDue_) return;
    std::optional<IconPixmap> image;
    {
      std::lock_guard lock(mu_);
      if (!pixmaps_.empty()) image = pixmaps_.back();
    }
    TrayNotification notice = std::move(*unseenNotice_);
    unseenNotice_.reset();
    notifications_.show(std::move(notice), image);
  }

  // Tells the bus what changed since the last time; true once the tray was destroyed.
  bool applyChanges() {
    bool icon, tooltip, menu, registerItem;
    std::vector<TrayNotification> notifications;
    std::optional<IconPixmap> image;
    {
      std::lock_guard lock(mu_);
      if (destroyed_) return true;
      icon = std::exchange(iconChanged_, false);
      tooltip = std::exchange(tooltipChanged_, false);
      menu = std::exchange(menuChanged_, false);
      registerItem = std::exchange(showRequested_, false);
      notifications = std::exchange(waitingNotifications_, {});
      if (!notifications.empty() && !pixmaps_.empty()) image = pixmaps_.back();  // the largest
    }
    sd_bus* bus = bus_.get();
    if (icon) posix::lib().sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
    if (tooltip) posix::lib().sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if (menu) menuExport_.publish();
    if (registerItem) {
      if (!unseenDue_) unseenDue_ = std::chrono::steady_clock::now() + unseenAfter_;
      registerWithWatcher();
    }
    for (TrayNotification& n : notifications) notifications_.show(std::move(n), image);
    return false;
  }

  void registerWithWatcher() {
    posix::lib().sd_bus_call_method_async(bus_.get(), nullptr, kWatcherName, kWatcherPath,
                                          kWatcherName, "RegisterStatusNotifierItem", &onRegistered,
                                          this, "s", name_.c_str());
  }

  // Releases the name, so that hosts drop the item at once. Tray thread only.
  void hide() {
    if (!named_) return;
    named_ = false;
    if (posix::lib().sd_bus_is_open(bus_.get()) > 0) {
      posix::lib().sd_bus_release_name(bus_.get(), name_.c_str());
      posix::lib().sd_bus_flush(bus_.get());
    }
  }

  // ---- What the bus calls, on the tray thread ----

  static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    // No watcher (yet), or one that refused: the item stays exported, and a watcher that
    // appears later gets it through onNameOwnerChanged.
    if (posix::lib().sd_bus_message_is_method_error(reply, nullptr) == 0) {
      static_cast<StatusNotifierTray*>(userdata)->registered_ = true;
    }
    return 0;
  }

  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<StatusNotifierTray*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (posix::lib().sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (std::strcmp(name, kWatcherName) != 0 || newOwner[0] == '\0') return 0;
    bool shown;
    {
      std::lock_guard lock(self->mu_);
      shown = self->shown_;
    }
    if (shown) self->registerWithWatcher();
    return 0;
  }

  static int getItemProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                             const char* property, sd_bus_message* reply, void* userdata,
                             sd_bus_error* error) {
    auto* self = static_cast<StatusNotifierTray*>(userdata);
    const std::string_view p = property;
    if (p == "Category") return posix::lib().sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return posix::lib().sd_bus_message_append(reply, "s", "kestrelbay");
    if (p == "Title") return posix::lib().sd_bus_message_append(reply, "s", "Kestrelbay");
    if (p == "Status") return posix::lib().sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return posix::lib().sd_bus_message_append(reply, "i", 0);
    if (p == "ItemIsMenu") return posix::lib().sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return posix::lib().sd_bus_message_append(reply, "o", kMenuPath);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName" || p == "IconThemePath") {
      return posix::lib().sd_bus_message_append(reply, "s", "");
    }
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return appendPixmaps(reply, {});
    std::lock_guard lock(self->mu_);
    if (p == "IconPixmap") return appendPixmaps(reply, self->pixmaps_);
    if (p == "ToolTip") {
      int r = posix::lib().sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = posix::lib().sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = appendPixmaps(reply, {});
      if (r >= 0) r = posix::lib().sd_bus_message_append(reply, "ss", self->tooltip_.c_str(), "");
      if (r >= 0) r = posix::lib().sd_bus_message_close_container(reply);
      return r;
    }
    return posix::lib().sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s",
                                          property);
  }

  // Activate (a left click) runs the activate handler before the reply. SecondaryActivate (a
  // middle click), ContextMenu and Scroll do nothing: the host shows the menu itself (ItemIsMenu
  // is false and Menu names it).
  static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<StatusNotifierTray*>(userdata);
    if (self->activateHandler_) self->activateHandler_();
    return posix::lib().sd_bus_reply_method_return(m, "");
  }

  static int onItemMethod(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
    return posix::lib().sd_bus_reply_method_return(m, "");
  }

  static const sd_bus_vtable kItemVtable[];

  // The menu's change listener reaches the tray through this, until the tray goes.
  struct Link {
    explicit Link(StatusNotifierTray* t) : tray(t) {}
    std::mutex mu;  // guards tray; held while the listener uses it
    StatusNotifierTray* tray;
  };
  const std::shared_ptr<Link> link_ = std::make_shared<Link>(this);

  const BusPtr bus_;  // tray thread only, like everything the bus calls back
  const UniqueFd wake_;
  const std::string name_;
  bool named_ = false;                         // tray thread only
  std::function<void()> activateHandler_;      // set before run(); tray thread only
  posix::DesktopNotifications notifications_;  // tray thread only
  posix::DbusMenuExport menuExport_;           // tray thread only, like attachMenu()
  // The unseen-icon notice (tray thread only): shown at unseenDue_ (set when the item is first
  // registered) unless a watcher has taken the item by then.
  std::optional<TrayNotification> unseenNotice_;
  std::chrono::milliseconds unseenAfter_{0};
  std::optional<std::chrono::steady_clock::time_point> unseenDue_;
  bool registered_ = false;  // a watcher has taken the item

  std::mutex mu_;  // guards the fields below
  bool destroyed_ = false;
  bool shown_ = false;
  bool showRequested_ = false;
  bool iconChanged_ = false;
  bool tooltipChanged_ = false;
  bool menuChanged_ = false;
  std::vector<IconPixmap> pixmaps_;
  std::string tooltip_;
  std::vector<TrayNotification> waitingNotifications_;  // for the loop to send
};

constexpr std::uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr std::uint64_t kChanging = SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION;

const sd_bus_vtable StatusNotifierTray::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("Id", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("Title", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("Status", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("WindowId", "i", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("IconName", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("IconThemePath", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getItemProperty, 0, kChanging),
    SD_BUS_PROPERTY("OverlayIconName", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconName", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("AttentionMovieName", "s", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getItemProperty, 0, kChanging),
    SD_BUS_PROPERTY("ItemIsMenu", "b", getItemProperty, 0, kConst),
    SD_BUS_PROPERTY("Menu", "o", getItemProperty, 0, kConst),
    SD_BUS_METHOD("Activate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", onItemMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", onItemMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", onItemMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

}  // namespace
}  // namespace kb::platform

namespace kb::posix {

Result<std::unique_ptr<platform::Tray>> createStatusNotifierTray() {
  if (Status s = loadDesktopLibraries(); !s) return s;
  sd_bus* raw = nullptr;
  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  if (const int r = posix::lib().sd_bus_open_user(&raw); r < 0) {
    return platform::busError("tray: connect to the session bus", r);
  }
  BusPtr bus(raw);
  posix::lib().sd_bus_set_method_call_timeout(raw, platform::kCallTimeoutUsec);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posixError("tray: eventfd", errno);
  auto tray = std::make_unique<platform::StatusNotifierTray>(std::move(bus), std::move(wake),
                                                             statusNotifierItemName());
  if (Status s = tray->start(); !s) return s;
  return std::unique_ptr<platform::Tray>(std::move(tray));
}

}  // namespace kb::posix

namespace kb::platform {

namespace {

// The socket file of a "unix:path=..." bus address entry, its %-escapes undone; nullopt for any
// other kind of entry.
std::optional<std::string> unixSocketPath(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
  std::string_view keys = entry.substr(kUnix.size());
  while (!keys.empty()) {
    const std::size_t end = std::min(keys.find(','), keys.size());
    const std::string_view key = keys.substr(0, end);
    keys.remove_prefix(std::min(end + 1, keys.size()));
    constexpr std::string_view kPath = "path=";
    if (key.substr(0, kPath.size()) != kPath) continue;
    std::string path;
    for (std::size_t i = kPath.size(); i < key.size(); ++i) {
      if (key[i] == '%' && i + 2 < key.size() &&
          std::isxdigit(static_cast<unsigned char>(key[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(key[i + 2]))) {
        path += static_cast<char>(std::stoi(std::string(key.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        path += key[i];
      }
    }
    return path;
  }
  return std::nullopt;
}

// Whether the session bus sd_bus_open_user() would connect to may be there: an address in
// DBUS_SESSION_BUS_ADDRESS other than only socket files that don't exist, else the socket
// $XDG_RUNTIME_DIR/bus. Decided without loading sd-bus.
bool sessionBusMayBeReachable() {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') {
    std::string_view rest(address);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find(';'), rest.size());
      const std::string_view entry = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (entry.empty()) continue;
      const std::optional<std::string> path = unixSocketPath(entry);
      if (!path || ::access(path->c_str(), F_OK) == 0) return true;
    }
    return false;
  }
  const char* runtimeDir = ::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir == nullptr || *runtimeDir == '\0') return false;
  return ::access((std::string(runtimeDir) + "/bus").c_str(), F_OK) == 0;
}

}  // namespace

// The status-notifier tray when a session bus is reachable, else the headless tray. sd-bus and
// libpng are loaded only when a bus may be there; when they can't be, that is the failure.
Result<std::unique_ptr<Tray>> createTray() {
  if (!sessionBusMayBeReachable()) return createHeadlessTray();
  if (Status s = posix::loadDesktopLibraries(); !s) return s;
  Result<std::unique_ptr<Tray>> tray = posix::createStatusNotifierTray();
  if (tray) return tray;
  return createHeadlessTray();
}

}  // namespace kb::platform
