// Fixtures for the tests of the status-notifier tray: a private session bus (a dbus-daemon of
// the test's own), a client connection that reads the item and its menu as a panel does, and a
// stand-in StatusNotifierWatcher that records the items registering with it.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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
#include "platform/contract_test_support.h"
#include "platform/process.h"
#include "platform_posix/posix_test_support.h"
#include "platform_posix/sd_bus_owner.h"

namespace kb::test {

// A dbus-daemon on a socket in a fresh directory, ended (and waited for) with the object.
class PrivateBus {
 public:
  // A failed step adds a test failure and returns early, so the object still exists, with an empty
  // address and, if the launch failed, no daemon. The test goes on, since ADD_FAILURE does not end
  // it.
  PrivateBus() {
    const std::string config = dir_.file("bus.conf");
    // With unix:dir= the daemon picks the socket's name itself inside that directory, so the
    // address is known only once it prints it. The policy lets any connection own any name, which
    // TestWatcher needs.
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
    // Descriptor 1, named by --print-address=1, is the child's standard output, so the address
    // arrives through this pipe.
    options.stdoutPipe = pipe->writer.get();
    Result<std::unique_ptr<platform::Process>> started = platform::launchProcess(options);
    if (!started) {
      ADD_FAILURE() << "dbus-daemon: " << started.message();
      return;
    }
    daemon_ = std::move(*started);
    // While this process still held a write end, the read loop below would never see the end of
    // the pipe if the daemon exited without a line.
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
    // Makes a second call harmless: the destructor calls stop() again after a test has ended the
    // daemon itself.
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

using posix::BusPtr;
using posix::MessagePtr;

// sd-bus calls return a negative errno value on failure. Each step runs only if those before it
// succeeded, so r keeps the first error for the message; the caller then gets null.
inline BusPtr connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // As a bus client, the connection says Hello to the daemon on start and gets its unique name,
  // without which the daemon would not route its messages.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    ADD_FAILURE() << "connect to " << address << ": " << strerror(-r);
    // Also right when sd_bus_new() failed: bus is then still null, which sd_bus_unref() accepts.
    sd_bus_unref(bus);
    return nullptr;
  }
  // In microseconds, so 10 seconds. It applies to calls that pass a timeout of 0, as callMenu()
  // does.
  sd_bus_set_method_call_timeout(bus, 10'000'000);
  return BusPtr(bus);
}

// A value of a menu entry's property.
using MenuValue = std::variant<std::string, bool, int>;

// One entry of a dbusmenu layout: its id, properties and children.
struct MenuNode {
  int id = 0;
  // Holds only string, boolean and 32-bit integer values; readNode() skips properties of other
  // types, so a missing key can also mean another type.
  std::map<std::string, MenuValue> props;
  std::vector<MenuNode> children;
};

// A connection of the test thread's, reading the item as a panel does.
class BusClient {
 public:
  explicit BusClient(const std::string& address) : bus_(connectTo(address)) {
    if (!bus_) return;
    // The null filters match every signal that reaches this connection. With no slot asked for,
    // the match lives as long as the bus; it keeps this pointer, so the object must stay at its
    // address.
    sd_bus_match_signal(bus_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &onSignal, this);
  }

  sd_bus* bus() { return bus_.get(); }

  bool nameHasOwner(const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               name.c_str());
    sd_bus_error_free(&error);
    MessagePtr owner(reply);
    // sd-bus stores a D-Bus boolean as a whole int; a C++ bool would be too small for it.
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
    // The message text belongs to the error, so it is used before sd_bus_error_free().
    EXPECT_GE(r, 0) << "Get " << name << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    if (r < 0) return nullptr;
    // A positive result means the variant was entered, and the caller can read the value directly.
    // On a type mismatch the failure is recorded but the message is still returned.
    r = sd_bus_message_enter_container(reply, 'v', type);
    EXPECT_GT(r, 0) << name << " is not of type " << type;
    return MessagePtr(reply);
  }

  std::string stringProperty(const std::string& service, const char* name, const char* type = "s") {
    MessagePtr m = itemProperty(service, name, type);
    const char* value = "";
    if (m) {
      // The pointer stored in value points into the message. The returned string is copied from it
      // before m releases the message. Only string-like types fit here, such as "s" or "o".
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
    // Takes ownership before anything is appended, so the call is released on every path; raw
    // stays usable as a plain pointer.
    MessagePtr call(raw);
    if (r >= 0) r = append(raw);
    EXPECT_GE(r, 0) << method << " " << types;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus_.get(), raw, 0, &error, &reply);
    // Copied before the error is freed. "failed" stands in when the call failed without an error
    // name, so a failure never looks like success.
    std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
    sd_bus_error_free(&error);
    if (replyOut) {
      // On a failed call this stores null, which layout() checks before it reads.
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
      // A variant takes two arguments, its type string and then its content, so five values serve
      // the four types of "isvu".
      return sd_bus_message_append(m, "isvu", id, event, "s", "", 0u);
    });
  }

  // Processes what arrived, waiting (up to the limit) until the condition holds.
  bool pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = kPatience) {
    // Fixed once, so a stream of unrelated signals can't extend the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One call handles at most one message, hence the loop. The onSignal() callbacks run in
      // here, on the calling thread, so signals_ needs no lock.
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      // Tested after the queue is drained and before the time is checked, so even a limit of zero
      // gives the condition one chance.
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
    // Nothing removes recorded signals, so a repeated call also gives those an earlier call
    // returned.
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
    // Path and member belong to the message and are copied into strings here, as the message may
    // go after the callback.
    if (path && member) self->signals_.emplace_back(path, member);
    return 0;
  }

  // Reads one (ia{sv}av) structure at the current position and recurses for its children. r
  // carries the state: negative is an error that skips the remaining steps, 0 from entering an
  // element is the end of an array.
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
      // For a variant, this gives the type of its content without moving the read position, so the
      // matching read can be chosen.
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
        // The value must be consumed even if unwanted: a container can't be left before its end.
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
    while (r > 0) {
      // Each child is wrapped in a variant, as D-Bus types can't be recursive. At the end of the
      // list this gives 0, and a node without children leaves the loop at once.
      r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)");
      if (r <= 0) break;
      MenuNode child;
      r = readNode(m, child);
      node.children.push_back(std::move(child));
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    // Leaves the array of children, then the node's structure, so that the caller can leave the
    // variant around it.
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r;
  }

  BusPtr bus_;
  std::vector<std::pair<std::string, std::string>> signals_;
};

// A StatusNotifierWatcher on its own thread and connection, recording the services that
// register. Ending it (stop() or the destructor) closes its connection, which frees its name.
class TestWatcher {
 public:
  // The object and the name are set up before the thread starts, so a client finds the watcher
  // once the constructor returns, and the connection is never used by two threads at once.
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
    // No thread runs if the connection failed or stop() was already called, so there is nothing to
    // end.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(wake_, &one, sizeof one), 8);
    // The loop uses both the eventfd and the connection, so they may be closed only after the
    // thread has ended.
    thread_.join();
    ::close(wake_);
    bus_.reset();
  }

  // Waits until `count` registrations arrived; gives those there are.
  std::vector<std::string> waitForRegistrations(std::size_t count) {
    std::unique_lock lock(mu_);
    // On a timeout the result holds fewer than count entries, so callers must check its size.
    cv_.wait_for(lock, kPatience, [&] { return registered_.size() >= count; });
    return registered_;
  }

 private:
  void loop() {
    for (;;) {
      // Drained before polling: messages sd-bus has already read into its own queue would not make
      // the descriptor readable again.
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      pollfd fds[2] = {
          {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
          {wake_, POLLIN, 0}};
      // An interrupted poll leaves both revents at 0, so the loop simply goes round again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(userdata);
    const char* service = nullptr;
    const int r = sd_bus_message_read(m, "s", &service);
    // A negative return makes sd-bus answer the caller with an error, and nothing is recorded.
    if (r < 0) return r;
    {
      // Runs on the watcher thread while the test thread may be in waitForRegistrations(). The
      // lock ends before the notify, so the woken thread can take it at once.
      std::lock_guard lock(self->mu_);
      self->registered_.emplace_back(service);
    }
    self->cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  // Static, because sd-bus keeps a pointer to the table for as long as the object is registered.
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

}  // namespace kb::test
