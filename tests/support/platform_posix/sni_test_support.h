// Fixtures for the tests of the status-notifier tray: a private session bus (a dbus-daemon of
// the test's own), a client connection that reads the item and its menu as a panel does, and a
// stand-in StatusNotifierWatcher that records the items registering with it, and a stand-in
// notifications service that records what it is asked to show.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fixtures/lib/test_util.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "support/platform/contract_test_support.h"
#include "support/platform_posix/posix_test_support.h"

namespace kb::test {

// A dbus-daemon on a socket in a fresh directory, ended (and waited for) with the object.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = dir_.file("bus.conf");
    writeTextFile(config, "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    Result<platform::Pipe> pipe = platform::createPipe();
    if (!pipe) {
      ADD_FAILURE() << pipe.message();
      return;
    }
    platform::LaunchOptions options;
    options.executable = "/usr/bin/dbus-daemon";
    options.args = {"--nofork", "--print-address=1", "--config-file=" + config};
    options.stdoutPipe = pipe->writer.get();
    Result<std::unique_ptr<platform::Process>> started = platform::launchProcess(options);
    if (!started) {
      ADD_FAILURE() << "dbus-daemon: " << started.message();
      return;
    }
    daemon_ = std::move(*started);
    pipe->writer.reset();
    // The daemon writes its address once it listens, and ends the line; it exits on a failure.
    char c;
    while (pipe->reader->read(&c, 1) == 1 && c != '\n') address_ += c;
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon gave no address";
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Ends the daemon: every connection to it closes.
  void stop() {
    if (!daemon_) return;
    (void)daemon_->terminate(1);
    (void)daemon_->wait();
    daemon_.reset();
  }

 private:
  TempDir dir_;
  std::unique_ptr<platform::Process> daemon_;
  std::string address_;
};

// Owners of what this test program's own sd-bus (linked, not loaded) made.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

inline BusPtr connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    ADD_FAILURE() << "connect to " << address << ": " << strerror(-r);
    sd_bus_unref(bus);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, 10'000'000);
  return BusPtr(bus);
}

// A value of a menu entry's property.
using MenuValue = std::variant<std::string, bool, int>;

// One entry of a dbusmenu layout: its id, properties and children.
struct MenuNode {
  int id = 0;
  std::map<std::string, MenuValue> props;
  std::vector<MenuNode> children;
};

// A connection of the test thread's, reading the item as a panel does.
class BusClient {
 public:
  explicit BusClient(const std::string& address) : bus_(connectTo(address)) {
    if (!bus_) return;
    sd_bus_match_signal(bus_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &onSignal, this);
  }

  sd_bus* bus() { return bus_.get(); }

  // Makes this connection a monitor of the Notify calls on the bus, counted in
  // notifyCallsSeen(): the bus copies each one here as it takes it, before it answers, also
  // when no service has the name. A monitor only receives: the connection calls nothing more.
  void monitorNotifyCalls() {
    EXPECT_GE(sd_bus_add_filter(bus_.get(), nullptr, &onFiltered, this), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error,
                                 nullptr, "asu", 1,
                                 "type='method_call',interface='org.freedesktop.Notifications',"
                                 "member='Notify'",
                                 0u),
              0)
        << (error.message ? error.message : "");
    sd_bus_error_free(&error);
  }
  int notifyCallsSeen() const { return notifyCallsSeen_; }

  bool nameHasOwner(const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               name.c_str());
    sd_bus_error_free(&error);
    MessagePtr owner(reply);
    int has = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    EXPECT_GE(r, 0) << "NameHasOwner " << name;
    return has != 0;
  }

  // A property of the item: the reply to Properties.Get, entered into its variant.
  MessagePtr itemProperty(const std::string& service, const char* name, const char* type) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), service.c_str(), "/StatusNotifierItem",
                               "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                               "org.kde.StatusNotifierItem", name);
    EXPECT_GE(r, 0) << "Get " << name << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    r = sd_bus_message_enter_container(reply, 'v', type);
    EXPECT_GT(r, 0) << name << " is not of type " << type;
    return MessagePtr(reply);
  }

  std::string stringProperty(const std::string& service, const char* name, const char* type = "s") {
    MessagePtr m = itemProperty(service, name, type);
    const char* value = "";
    if (m) {
      EXPECT_GE(sd_bus_message_read_basic(m.get(), type[0], &value), 0) << name;
    }
    return value;
  }

  // Calls a method of the menu; gives the error name, or "" on success.
  std::string callMenu(const std::string& service, const char* method, const char* types,
                       const std::function<int(sd_bus_message*)>& append,
                       MessagePtr* replyOut = nullptr) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, service.c_str(), "/MenuBar",
                                           "com.canonical.dbusmenu", method);
    MessagePtr call(raw);
    if (r >= 0) r = append(raw);
    EXPECT_GE(r, 0) << method << " " << types;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_.get(), raw, 0, &error, &reply);
    std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
    sd_bus_error_free(&error);
    if (replyOut) {
      replyOut->reset(reply);
    } else {
      sd_bus_message_unref(reply);
    }
    return name;
  }

  // GetLayout(0, -1, []): the revision and the root with its entries.
  std::pair<unsigned, MenuNode> layout(const std::string& service) {
    MessagePtr reply;
    const std::string error = callMenu(
        service, "GetLayout", "iias",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "iias", 0, -1, 0); }, &reply);
    EXPECT_EQ(error, "");
    unsigned revision = 0;
    MenuNode root;
    if (!reply) return {revision, root};
    EXPECT_GE(sd_bus_message_read(reply.get(), "u", &revision), 0);
    EXPECT_GE(readNode(reply.get(), root), 0);
    return {revision, root};
  }

  std::string clickEntry(const std::string& service, int id, const char* event = "clicked") {
    return callMenu(service, "Event", "isvu", [&](sd_bus_message* m) {
      return sd_bus_message_append(m, "isvu", id, event, "s", "", 0u);
    });
  }

  // Processes what arrived, waiting (up to the limit) until the condition holds.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      if (condition()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left.count()));
    }
  }

  // The members of the signals seen so far from the given path, in order.
  std::vector<std::string> signalsFrom(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& [p, member] : signals_) {
      if (p == path) out.push_back(member);
    }
    return out;
  }

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusClient*>(userdata);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    const char* path = sd_bus_message_get_path(m);
    const char* member = sd_bus_message_get_member(m);
    if (path && member) self->signals_.emplace_back(path, member);
    return 0;
  }

  // Copies of calls for others stop here, so that nothing answers them (a monitor that sends
  // is cut off).
  static int onFiltered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusClient*>(userdata);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) return 0;
    ++self->notifyCallsSeen_;
    return 1;
  }

  static int readNode(sd_bus_message* m, MenuNode& node) {
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(m, "i", &node.id);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0) {
      r = sd_bus_message_enter_container(m, 'e', "sv");
      if (r <= 0) break;
      const char* key = nullptr;
      r = sd_bus_message_read(m, "s", &key);
      const char* type = nullptr;
      if (r >= 0) r = sd_bus_message_peek_type(m, nullptr, &type);
      if (r >= 0 && type && std::string(type) == "s") {
        const char* s = nullptr;
        r = sd_bus_message_read(m, "v", "s", &s);
        node.props[key] = std::string(s);
      } else if (r >= 0 && type && std::string(type) == "b") {
        int b = 0;
        r = sd_bus_message_read(m, "v", "b", &b);
        node.props[key] = b != 0;
      } else if (r >= 0 && type && std::string(type) == "i") {
        int i = 0;
        r = sd_bus_message_read(m, "v", "i", &i);
        node.props[key] = i;
      } else if (r >= 0) {
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
    while (r > 0) {
      r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)");
      if (r <= 0) break;
      MenuNode child;
      r = readNode(m, child);
      node.children.push_back(std::move(child));
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }

  BusPtr bus_;
  std::vector<std::pair<std::string, std::string>> signals_;
  int notifyCallsSeen_ = 0;
};

// A StatusNotifierWatcher on its own thread and connection, recording the services that
// register. Ending it (stop() or the destructor) closes its connection, which frees its name.
class TestWatcher {
 public:
  explicit TestWatcher(const std::string& address) : bus_(connectTo(address)) {
    if (!bus_) return;
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), nullptr, "/StatusNotifierWatcher",
                                       "org.kde.StatusNotifierWatcher", kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_.get(), "org.kde.StatusNotifierWatcher", 0), 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestWatcher() { stop(); }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_, &one, sizeof one), 8);
    thread_.join();
    ::close(wake_);
    bus_.reset();
  }

  // Waits until `count` registrations arrived; gives those there are.
  std::vector<std::string> waitForRegistrations(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return registered_.size() >= count; });
    return registered_;
  }

 private:
  void loop() {
    for (;;) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      pollfd fds[2] = {
          {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
          {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(userdata);
    const char* service = nullptr;
    const int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    {
      std::lock_guard lock(self->mu_);
      self->registered_.emplace_back(service);
    }
    self->cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  BusPtr bus_;  // the watcher thread's while it runs
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards registered_
  std::condition_variable cv_;
  std::vector<std::string> registered_;
};

// One Notify call as a notifications service receives it.
struct NotifyCall {
  struct Image {
    int width = 0, height = 0, rowstride = 0;
    bool hasAlpha = false;
    int bitsPerSample = 0, channels = 0;
    std::vector<std::uint8_t> data;
  };
  std::string appName;
  std::uint32_t replacesId = 0;
  std::string appIcon, summary, body;
  std::vector<std::string> actions;
  std::vector<std::string> hintNames;  // in the order sent
  std::optional<Image> image;          // "image-data"
  std::optional<int> urgency;          // "urgency"
  int expireTimeout = 0;
};

// An org.freedesktop.Notifications service on its own thread and connection, recording the
// Notify calls and answering them as told: with ids 1, 2, 3..., with an error, or never. Its
// signals are sent from its own connection. Ending it closes its connection, which frees its
// name.
class TestNotifications {
 public:
  enum class Answer { id, refuse, never };

  // The calls are answered in the order of `answers`, and with ids after them.
  explicit TestNotifications(const std::string& address, std::vector<Answer> answers = {})
      : bus_(connectTo(address)), answers_(std::move(answers)) {
    if (!bus_) return;
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_.get(), "org.freedesktop.Notifications", 0), 0);
    const char* unique = nullptr;
    EXPECT_GE(sd_bus_get_unique_name(bus_.get(), &unique), 0);
    if (unique) uniqueName_ = unique;
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestNotifications() { stop(); }
  TestNotifications(const TestNotifications&) = delete;
  TestNotifications& operator=(const TestNotifications&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_, &one, sizeof one), 8);
    thread_.join();
    ::close(wake_);
    unanswered_.clear();
    bus_.reset();
  }

  // The unique name of the service's connection.
  const std::string& uniqueName() const { return uniqueName_; }

  // Waits until `count` calls arrived; gives those there are.
  std::vector<NotifyCall> waitForCalls(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
    return calls_;
  }

  // Sends ActionInvoked(id, key) or NotificationClosed(id, reason) from the service's
  // connection; returns once it is on its way.
  void actionInvoked(std::uint32_t id, const std::string& key) {
    onServiceThread([id, key](sd_bus* bus) {
      return sd_bus_emit_signal(bus, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                                key.c_str());
    });
  }
  // Calls a method of the status item `item` from the service's connection and waits for the
  // reply: the item has then handled every signal the service sent before.
  void roundTrip(const std::string& item) {
    onServiceThread([item](sd_bus* bus) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus, item.c_str(), "/StatusNotifierItem",
                                       "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
      sd_bus_error_free(&error);
      return r;
    });
  }
  void closed(std::uint32_t id, std::uint32_t reason = 2) {
    onServiceThread([id, reason](sd_bus* bus) {
      return sd_bus_emit_signal(bus, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", "NotificationClosed", "uu", id,
                                reason);
    });
  }

 private:
  // Runs `task` on the service's thread and flushes, waiting for both.
  void onServiceThread(std::function<int(sd_bus*)> task) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++tasksQueued_;
    tasks_.push_back(std::move(task));
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_, &one, sizeof one), 8);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return tasksDone_ >= ticket; }));
  }

  void loop() {
    for (;;) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      std::deque<std::function<int(sd_bus*)>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        tasks.swap(tasks_);
      }
      if (!tasks.empty()) {
        for (auto& task : tasks) EXPECT_GE(task(bus_.get()), 0);
        EXPECT_GE(sd_bus_flush(bus_.get()), 0);
        {
          std::lock_guard lock(mu_);
          tasksDone_ += tasks.size();
        }
        cv_.notify_all();
      }
      pollfd fds[2] = {
          {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
          {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        EXPECT_EQ(::read(wake_, &count, sizeof count), 8);
      }
    }
  }

  static int readHints(sd_bus_message* m, NotifyCall& call) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0) {
      r = sd_bus_message_enter_container(m, 'e', "sv");
      if (r <= 0) break;
      const char* key = nullptr;
      r = sd_bus_message_read(m, "s", &key);
      if (r < 0) break;
      call.hintNames.emplace_back(key);
      const std::string name = key;
      if (name == "image-data" && (r = sd_bus_message_enter_container(m, 'v', "(iiibiiay)")) > 0) {
        NotifyCall::Image image;
        int alpha = 0;
        const void* data = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_enter_container(m, 'r', "iiibiiay");
        if (r >= 0) {
          r = sd_bus_message_read(m, "iiibii", &image.width, &image.height, &image.rowstride,
                                  &alpha, &image.bitsPerSample, &image.channels);
        }
        if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0) {
          image.hasAlpha = alpha != 0;
          const auto* bytes = static_cast<const std::uint8_t*>(data);
          image.data.assign(bytes, bytes + size);
          call.image = std::move(image);
          r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
      } else if (name == "urgency" && (r = sd_bus_message_enter_container(m, 'v', "y")) > 0) {
        std::uint8_t urgency = 0;
        r = sd_bus_message_read(m, "y", &urgency);
        call.urgency = urgency;
        if (r >= 0) r = sd_bus_message_exit_container(m);
      } else if (r >= 0) {
        r = sd_bus_message_skip(m, "v");  // of another name, or of another type
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }

  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<TestNotifications*>(userdata);
    NotifyCall call;
    const char *appName = nullptr, *appIcon = nullptr, *summary = nullptr, *body = nullptr;
    int r = sd_bus_message_read(m, "susss", &appName, &call.replacesId, &appIcon, &summary, &body);
    if (r >= 0) {
      call.appName = appName;
      call.appIcon = appIcon;
      call.summary = summary;
      call.body = body;
      r = sd_bus_message_enter_container(m, 'a', "s");
    }
    const char* action = nullptr;
    while (r > 0 && (r = sd_bus_message_read(m, "s", &action)) > 0)
      call.actions.emplace_back(action);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = readHints(m, call);
    if (r >= 0) r = sd_bus_message_read(m, "i", &call.expireTimeout);
    EXPECT_GE(r, 0) << "Notify's arguments";
    if (r < 0) return r;
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
      id = static_cast<std::uint32_t>(self->calls_.size());
    }
    self->cv_.notify_all();
    const Answer answer = id <= self->answers_.size() ? self->answers_[id - 1] : Answer::id;
    switch (answer) {
      case Answer::id:
        return sd_bus_reply_method_return(m, "u", id);
      case Answer::refuse:
        return sd_bus_error_setf(error, "org.freedesktop.Notifications.Error.Refused", "not now");
      case Answer::never:
        self->unanswered_.emplace_back(sd_bus_message_ref(m));
        return 1;
    }
    return 0;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  BusPtr bus_;  // the service thread's while it runs
  const std::vector<Answer> answers_;
  std::string uniqueName_;
  int wake_ = -1;
  std::thread thread_;
  std::vector<MessagePtr> unanswered_;  // the service thread's
  std::mutex mu_;                       // guards the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<NotifyCall> calls_;
  std::deque<std::function<int(sd_bus*)>> tasks_;
  std::uint64_t tasksQueued_ = 0;
  std::uint64_t tasksDone_ = 0;
};

}  // namespace kb::test
