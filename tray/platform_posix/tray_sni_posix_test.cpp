// What the status-notifier tray does beyond the contract of platform/tray.h, read back over a
// private session bus as a panel reads it: the item's name and properties, the menu's layout
// after changes from other threads, clicks, registration with a watcher (again after it
// restarts), the name released on destroy, the end of the bus, and the headless tray chosen
// when no bus is there. The contract tests (platform/tray_test.cpp) run in this program too,
// on the bus this program starts for them.
#include <png.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "platform_posix/dbus_menu_posix.h"
#include "platform_posix/tray_posix_internal.h"
#include "platform_posix/tray_sni_posix.h"
#include "support/platform/tray_contract_support.h"
#include "support/platform_posix/sni_test_support.h"

namespace kb::test {

// The test fixtures' child behaviours read the arguments from here
// (tests/support/platform/contract_test_support.h).
std::vector<std::string> mainArguments() { return nulFields(readAll("/proc/self/cmdline")); }

namespace {

// The whole program runs on a private session bus of its own: createTray() finds it through
// DBUS_SESSION_BUS_ADDRESS, also in the contract tests.
class SessionBusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The bus has to be running first, because the environment variable takes its value from the
    // bus's own address.
    bus_ = std::make_unique<PrivateBus>();
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    // The override goes before the bus whose address it holds, the reverse of SetUp(). The members
    // are declared in the same order, so plain destruction would also drop env_ first.
    env_.reset();
    bus_.reset();
  }
  // Valid only between SetUp() and TearDown(): bus_ is null outside that span and is dereferenced
  // here unchecked. Test bodies may call it, static initializers may not.
  static const std::string& address() { return instance->bus_->address(); }
  static SessionBusEnvironment* instance;

 private:
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
};
// This initializer runs before main(), so the environment is registered before gtest starts the
// tests. gtest owns the object from then on and deletes it, so instance is a borrowed pointer. The
// cast is needed because the registration hands back the base class pointer.
SessionBusEnvironment* SessionBusEnvironment::instance = static_cast<SessionBusEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SessionBusEnvironment));

}  // namespace
}  // namespace kb::test

namespace kb::platform {
namespace {

using test::BusClient;
using test::MenuNode;
using test::MenuValue;
using test::SessionBusEnvironment;
using test::TrayThread;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Reads the whole file again on each call. A path that cannot be opened gives an empty vector
// here, not an error, so a wrong KB_TRAY_ICON_PATH first shows where the bytes are used.
std::vector<std::uint8_t> appIcon() {
  std::ifstream in(KB_TRAY_ICON_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program's menu: the same nine entries, one label with an underscore.
struct AppMenu {
  std::shared_ptr<Menu> menu = std::make_shared<Menu>();
  std::shared_ptr<MenuItem> status, version, login, browser, update, quit;
  // The counters and thread ids are atomic because the menu and activate callbacks write them on
  // the tray's thread while the test reads them on its own.
  std::atomic<int> updateClicks{0};
  std::atomic<int> quitClicks{0};
  // A default thread id stands for no thread, so comparing it with the tray's thread fails as long
  // as the callback has not run.
  std::atomic<std::thread::id> loginClickThread;
  std::atomic<int> activations{0};
  std::atomic<std::thread::id> activateThread;

  // The order of the add() calls fixes the ids the tests click by, counted from 1 with separators
  // included: 4 is the login checkbox, 7 the update entry, 9 Quit, and 3 is a separator. An entry
  // added in the middle shifts the later ids, and the tests' numbers have to follow.
  AppMenu() {
    status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
    status->setDisabled(true);
    version = menu->add(MenuItemKind::normal, "Version 1.0.2_beta");
    version->setDisabled(true);
    menu->add(MenuItemKind::separator);
    // The action reads the member login when it runs, not when it is created, so it may refer to
    // the item this very statement assigns. It captures this, so the AppMenu has to stay where it
    // is while its menu can be clicked.
    login = menu->add(MenuItemKind::checkbox, "Launch Kestrelbay at login", [this] {
      loginClickThread = std::this_thread::get_id();
      login->setChecked(!login->checked());
    });
    browser = menu->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch");
    menu->add(MenuItemKind::separator);
    update = menu->add(MenuItemKind::normal, "Check for Updates", [this] { ++updateClicks; });
    menu->add(MenuItemKind::separator);
    quit = menu->add(MenuItemKind::normal, "Quit", [this] { ++quitClicks; });
  }
};

// A status-notifier tray on its own thread, set up as the program sets up its tray.
struct RunningTray {
  // Declared before thread on purpose: members are built in order, so app and trayThread exist
  // before the setup callback can touch them from the new thread. They are destroyed in reverse,
  // so they also outlast the tray that calls into them.
  AppMenu app;
  std::thread::id trayThread;
  TrayThread thread;
  explicit RunningTray(std::vector<std::uint8_t> icon = appIcon())
      : thread(createTray, [this, icon](Tray& tray) {
          // The setup callback runs on the thread that made the tray, and the id noted here is
          // what the tests compare with the ids their handlers record.
          trayThread = std::this_thread::get_id();
          EXPECT_TRUE(tray.setIcon(icon).ok());
          EXPECT_TRUE(tray.setTooltip("Kestrelbay").ok());
          EXPECT_TRUE(tray.attachMenu(app.menu).ok());
          tray.setActivateHandler([this] {
            app.activateThread = std::this_thread::get_id();
            ++app.activations;
          });
          // Comes after the icon, tooltip, menu and handler, so the item is complete when it is
          // shown. The checks here are EXPECT, so a failure is reported without leaving the setup
          // callback early.
          EXPECT_TRUE(tray.show().ok());
        }) {}
};

// Takes what the program writes to standard error for the object's lifetime.
class CapturedStderr {
 public:
  // gtest redirects the standard error of the whole process, and a second capture while one is
  // running is a fatal error. So a test holds one of these at a time, which is why tests with
  // several parts make a new one inside each block.
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() {
    // gtest drops its capture when the text is fetched and cannot hand it out twice, so the
    // destructor fetches it only if take() was not called. Without this, a test that ignores the
    // output would leave the capture running into the next test.
    if (!taken_) (void)take();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// std::get throws when the value holds another type, so a property served with the wrong type
// fails the test instead of reading as an empty string.
std::string str(const MenuValue& v) { return std::get<std::string>(v); }

TEST(StatusNotifierTray, CreateTrayTakesTheSessionBusWhenThereIsOneElseRunsHeadless) {
  test::TempDir emptyRuntime;
  const struct {
    const char* what;
    std::optional<std::string> address;
    bool statusItem;
  } cases[] = {
      {"the private bus", SessionBusEnvironment::address(), true},
      {"an address where no bus listens", "unix:path=" + emptyRuntime.file("bus"), false},
      {"no address and no bus in the runtime directory", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set before the TrayThread below starts, since createTray() chooses its
    // mode from them, and they are restored only after that thread object is gone.
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    // With no address given, sd-bus looks for the session bus at a socket called "bus" in
    // XDG_RUNTIME_DIR. The empty directory keeps the test from finding the bus of a real desktop
    // in the third case.
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", emptyRuntime.path());
    CapturedStderr err;
    // The setup sets just the tooltip and does not call show(), so the first case also checks that
    // the name is taken without it.
    TrayThread t(createTray, [&](Tray& tray) {
      EXPECT_TRUE(tray.setTooltip("Kestrelbay running on port 4280").ok());
    });
    ASSERT_TRUE(t.made()) << t.createError();
    // A status-notifier tray owns its item's name on the bus that is there while it runs; a
    // headless one owns nothing (the name of an earlier case's tray may take a moment to go).
    BusClient client(SessionBusEnvironment::address());
    // The name is built from the process id and a fixed suffix, so the trays of all three cases
    // would use the same one. Polling until ownership equals statusItem covers both a name still
    // to be taken and one still to be released.
    EXPECT_TRUE(test::waitFor([&] {
      return client.nameHasOwner(posix::statusNotifierItemName()) == c.statusItem;
    })) << c.what;
    // The tray stops before the output is taken, so the exact comparison covers its whole run: a
    // status line written twice, or an extra diagnostic, fails it.
    t.stop();
    EXPECT_TRUE(t.runReturnedOk()) << t.runError();
    EXPECT_EQ(err.take(), "Kestrelbay running on port 4280\n")
        << "the status line is on standard error in both modes";
  }
}

TEST(StatusNotifierTray, OwnsItsNameAndServesTheItemsProperties) {
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();
  EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  EXPECT_TRUE(client.nameHasOwner(name));

  const struct {
    const char* property;
    const char* type;
    const char* value;
  } strings[] = {
      {"Id", "s", "kestrelbay"}, {"Category", "s", "ApplicationStatus"},
      {"Status", "s", "Active"}, {"Title", "s", "Kestrelbay"},
      {"Menu", "o", "/MenuBar"}, {"IconName", "s", ""},
  };
  for (const auto& s : strings) {
    // The type is the D-Bus signature expected inside the variant, so Menu has to be an object
    // path ("o") and not merely a string with the same text.
    EXPECT_EQ(client.stringProperty(name, s.property, s.type), s.value) << s.property;
  }
  {
    test::MessagePtr m = client.itemProperty(name, "ItemIsMenu", "b");
    // sd-bus stores a D-Bus boolean in an int, so this must not be a bool. It starts at 1 so that
    // a read which left it untouched could not pass as the expected 0.
    int isMenu = 1;
    ASSERT_TRUE(m);
    ASSERT_GE(sd_bus_message_read(m.get(), "b", &isMenu), 0);
    EXPECT_EQ(isMenu, 0);
  }

  // The tooltip's title is the status label, as set from any thread.
  std::thread([&] {
    EXPECT_TRUE(t.thread.tray().setTooltip("Kestrelbay running on port 4280").ok());
  }).join();
  // The change reaches the bus through the tray's own thread, so the property is fetched again on
  // each attempt. A missing or unreadable reply counts as "not yet" and is tried again rather than
  // failing the test.
  EXPECT_TRUE(client.pumpUntil([&] {
    test::MessagePtr m = client.itemProperty(name, "ToolTip", "(sa(iiay)ss)");
    const char* icon = nullptr;
    const char* title = nullptr;
    const char* text = nullptr;
    // Members of a message are read strictly in order, so the icon name is read and the pixmap
    // array skipped to reach the title and text. The strings point into the message, hence the
    // comparison through a copy before m is released.
    if (!m || sd_bus_message_enter_container(m.get(), 'r', "sa(iiay)ss") <= 0 ||
        sd_bus_message_read(m.get(), "s", &icon) < 0 ||
        sd_bus_message_skip(m.get(), "a(iiay)") < 0 ||
        sd_bus_message_read(m.get(), "ss", &title, &text) < 0) {
      return false;
    }
    return std::string(title) == "Kestrelbay running on port 4280";
  })) << "the tooltip's title";
  EXPECT_THAT(client.signalsFrom("/StatusNotifierItem"), ::testing::Contains("NewToolTip"));

  // The icon: the program's 32-pixel PNG and half of it, as ARGB32.
  test::MessagePtr icon = client.itemProperty(name, "IconPixmap", "a(iiay)");
  ASSERT_TRUE(icon);
  ASSERT_GT(sd_bus_message_enter_container(icon.get(), 'a', "(iiay)"), 0);
  std::vector<std::pair<int, int>> sizes;
  // Entering a struct returns 0 at the end of the array, which ends the loop. Each struct has to
  // be left again before the next can be entered, so dropping the exit below would stop the walk
  // after the first size.
  while (sd_bus_message_enter_container(icon.get(), 'r', "iiay") > 0) {
    int w = 0, h = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    ASSERT_GE(sd_bus_message_read(icon.get(), "ii", &w, &h), 0);
    ASSERT_GE(sd_bus_message_read_array(icon.get(), 'y', &data, &size), 0);
    // Four bytes a pixel with no row padding: 1024 bytes for 16 x 16 and 4096 for 32 x 32. The
    // cast makes the multiplication unsigned, like size.
    EXPECT_EQ(size, static_cast<std::size_t>(w) * h * 4);
    sizes.emplace_back(w, h);
    ASSERT_GE(sd_bus_message_exit_container(icon.get()), 0);
  }
  // The order counts as well as the sizes: the half size comes first, as decodeIconPixmaps()
  // returns it.
  EXPECT_THAT(sizes, ElementsAre(std::pair(16, 16), std::pair(32, 32)));
}

TEST(StatusNotifierTray, ActivateRunsTheActivateHandlerOnTheTrayThreadTheOtherClicksNothing) {
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();
  // The counts are running totals, so the rows depend on their order. The three calls that must do
  // nothing come first and have to leave 0; the two Activate calls then make 1 and 2.
  const struct {
    const char* method;
    int activations;  // in all, after the call
  } cases[] = {
      {"SecondaryActivate", 0}, {"ContextMenu", 0}, {"Scroll", 0}, {"Activate", 1}, {"Activate", 2},
  };
  for (const auto& c : cases) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const bool scroll = std::string(c.method) == "Scroll";
    // Scroll takes a distance and an orientation ("is"), the other methods a screen position
    // ("ii"). The arguments have to match the signature string, because sd-bus reads them as C
    // varargs and the compiler cannot check them.
    const int r = scroll ? sd_bus_call_method(client.bus(), name.c_str(), "/StatusNotifierItem",
                                              "org.kde.StatusNotifierItem", c.method, &error,
                                              nullptr, "is", 120, "vertical")
                         : sd_bus_call_method(client.bus(), name.c_str(), "/StatusNotifierItem",
                                              "org.kde.StatusNotifierItem", c.method, &error,
                                              nullptr, "ii", 10, 10);
    EXPECT_GE(r, 0) << c.method << ": " << (error.message ? error.message : "");
    // Frees the message text, so it has to come after the check above that prints it. The error is
    // set up anew on each round, as sd-bus expects an empty one.
    sd_bus_error_free(&error);
    // The handler runs before the reply: counted by now.
    EXPECT_EQ(t.app.activations.load(), c.activations) << c.method;
  }
  EXPECT_EQ(t.app.activateThread.load(), t.trayThread);
  EXPECT_EQ(t.app.updateClicks + t.app.quitClicks, 0) << "no menu entry ran";
}

// ---- Notifications ----

// A notification whose callbacks count their calls and note their thread.
struct NotificationLog {
  std::atomic<int> shown{0};
  std::atomic<int> clicked{0};
  std::atomic<std::thread::id> shownThread;
  std::atomic<std::thread::id> clickedThread;

  // The callbacks capture this, so the log has to outlive any call the tray can still make to
  // them. Label and key are empty by default, which gives a notification without a button.
  TrayNotification make(std::string title, std::string label = "", std::string key = "") {
    TrayNotification n;
    n.title = std::move(title);
    n.text = "Click to install it.";
    n.actionLabel = std::move(label);
    n.actionKey = std::move(key);
    n.onShown = [this] {
      // The thread is stored before the counter goes up. A test that waits for the count and then
      // reads the id is therefore sure to find it set.
      shownThread = std::this_thread::get_id();
      ++shown;
    };
    n.onClicked = [this] {
      clickedThread = std::this_thread::get_id();
      ++clicked;
    };
    return n;
  }
};

// notify() from a thread of its own, as the update worker calls it.
void notifyFromAnotherThread(Tray& tray, TrayNotification n) {
  // The join keeps n and tray valid for the lambda, which holds them by reference. It also means
  // notify() has returned, but not that the service has been asked, so the tests still wait for
  // the call.
  std::thread([&] { tray.notify(std::move(n)); }).join();
}

// The program's icon as RGBA bytes, decoded here on its own.
std::vector<std::uint8_t> appIconRgba() {
  const std::vector<std::uint8_t> png = appIcon();
  png_image image{};
  // libpng's simplified reader refuses an image whose version is not set. The order of the steps
  // below matters too: beginning the read fills in the size and the file's own format, then the
  // format is overwritten to ask for RGBA, and only then does PNG_IMAGE_SIZE give the right buffer
  // length.
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, so a 32 x 32 icon gives 4096 bytes that can be
  // compared directly with the notification's image data.
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  return rgba;
}

TEST(StatusNotifierTray, NotifyAsksTheServiceOnceWithTheIconAndReplacesTheOneShownBefore) {
  test::TestNotifications service(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();

  NotificationLog first;
  notifyFromAnotherThread(t.thread.tray(),
                          first.make("Kestrelbay 1.0.3 is ready to install", "Install", "install"));
  std::vector<test::NotifyCall> calls = service.waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  const test::NotifyCall& c = calls[0];
  EXPECT_EQ(c.appName, "Kestrelbay");
  EXPECT_EQ(c.replacesId, 0u);
  EXPECT_EQ(c.appIcon, "");
  EXPECT_EQ(c.summary, "Kestrelbay 1.0.3 is ready to install");
  EXPECT_EQ(c.body, "Click to install it.");
  // The list alternates key and label. "default" is the key for a click on the body and has an
  // empty label; "install" with "Install" is the button.
  EXPECT_THAT(c.actions, ElementsAre("default", "", "install", "Install"));
  EXPECT_THAT(c.hintNames, ::testing::UnorderedElementsAre("image-data", "urgency"));
  ASSERT_TRUE(c.image.has_value());
  EXPECT_EQ(c.image->width, 32);
  EXPECT_EQ(c.image->height, 32);
  // 128 bytes a row. A service uses this to find each row, so it has to agree with the width and
  // the four channels.
  EXPECT_EQ(c.image->rowstride, 32 * 4);
  EXPECT_TRUE(c.image->hasAlpha);
  EXPECT_EQ(c.image->bitsPerSample, 8);
  EXPECT_EQ(c.image->channels, 4);
  EXPECT_TRUE(c.image->data == appIconRgba()) << "the icon's pixels as RGBA";
  // Urgency 1 is "normal" in the desktop notification standard, and the timeout of -1 below leaves
  // the display time to the service.
  EXPECT_EQ(c.urgency, std::optional<int>(1));
  EXPECT_EQ(c.expireTimeout, -1);
  // The service has received the call by now, but onShown runs once its answer is back at the
  // tray, so this has to be waited for.
  ASSERT_TRUE(test::waitFor([&] { return first.shown == 1; })) << "onShown";
  EXPECT_EQ(first.shownThread.load(), t.trayThread);

  // Without a button: the default action alone, in place of the first.
  NotificationLog second;
  notifyFromAnotherThread(t.thread.tray(), second.make("Kestrelbay 1.0.4 is ready to install"));
  calls = service.waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].replacesId, 1u) << "the id the service gave the first";
  EXPECT_THAT(calls[1].actions, ElementsAre("default", ""));
  ASSERT_TRUE(test::waitFor([&] { return second.shown == 1; })) << "onShown";
  // Asked again after the second notification was shown, so a repeated call sent in the meantime
  // would be counted here.
  EXPECT_EQ(service.waitForCalls(2).size(), 2u) << "one call per notify()";
  EXPECT_EQ(first.shown, 1);
  EXPECT_EQ(first.clicked + second.clicked, 0);
}

TEST(StatusNotifierTray, ClicksCountFromTheServiceThatShowedTheNotificationAndForItsIdOnly) {
  test::TestNotifications service(SessionBusEnvironment::address());
  BusClient spoofer(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();
  NotificationLog log;
  notifyFromAnotherThread(t.thread.tray(),
                          log.make("Kestrelbay 1.0.3 is ready to install", "Install", "install"));
  ASSERT_TRUE(test::waitFor([&] { return log.shown == 1; }));
  ASSERT_EQ(service.waitForCalls(1).size(), 1u);

  // The trailing underscores keep the enumerators apart from the local variables service and
  // spoofer.
  enum From { service_, spoofer_ };
  // One notification, with id 1, goes through the whole table, and clicks is a running total, so
  // the rows cannot be reordered. The two "still shown" rows prove that the close signal just
  // before them was ignored: the count goes on from 2 to 3 and from 3 to 4. After the real close
  // it stays at 4.
  const struct {
    const char* what;
    From from;
    const char* member;  // ActionInvoked or NotificationClosed
    std::uint32_t id;
    const char* key;
    int clicks;  // in all, after the signal
  } cases[] = {
      {"the button", service_, "ActionInvoked", 1, "install", 1},
      {"the body", service_, "ActionInvoked", 1, "default", 2},
      {"a key it did not name", service_, "ActionInvoked", 1, "later", 2},
      {"another id", service_, "ActionInvoked", 2, "default", 2},
      {"another connection", spoofer_, "ActionInvoked", 1, "install", 2},
      {"another connection closes it", spoofer_, "NotificationClosed", 1, "", 2},
      {"still shown", service_, "ActionInvoked", 1, "default", 3},
      {"another id closed", service_, "NotificationClosed", 2, "", 3},
      {"still shown", service_, "ActionInvoked", 1, "install", 4},
      {"closed", service_, "NotificationClosed", 1, "", 4},
      {"after it closed", service_, "ActionInvoked", 1, "default", 4},
  };
  for (const auto& c : cases) {
    const bool action = std::string(c.member) == "ActionInvoked";
    if (c.from == service_) {
      if (action) {
        service.actionInvoked(c.id, c.key);
      } else {
        service.closed(c.id);
      }
      // The round trip has to leave from the connection that sent the signal, because D-Bus keeps
      // the order of messages between one sender and one receiver. An answer to it then shows that
      // the signal was handled, so no wait is needed even where the count must not change.
      service.roundTrip(name);
    } else {
      // The same path, interface and member as the real service uses, so nothing but the sending
      // connection tells the two apart. ActionInvoked carries the id and a key ("us"),
      // NotificationClosed the id and a reason ("uu").
      const int r =
          action ? sd_bus_emit_signal(spoofer.bus(), "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", c.member, "us", c.id, c.key)
                 : sd_bus_emit_signal(spoofer.bus(), "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", c.member, "uu", c.id, 2u);
      EXPECT_GE(r, 0) << c.what;
      EXPECT_EQ(spoofer.stringProperty(name, "Id"), "kestrelbay");  // a round trip
    }
    // The tray handled the signal before it answered the round trip.
    EXPECT_EQ(log.clicked.load(), c.clicks) << c.what;
  }
  EXPECT_EQ(log.clickedThread.load(), t.trayThread);

  // Closed: the next one replaces nothing.
  NotificationLog next;
  notifyFromAnotherThread(t.thread.tray(), next.make("Kestrelbay 1.0.4 is ready to install"));
  const std::vector<test::NotifyCall> calls = service.waitForCalls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The first notification had id 1, so a 1 here would mean the tray kept the id of a notification
  // that was already closed.
  EXPECT_EQ(calls[1].replacesId, 0u);
}

TEST(StatusNotifierTray, WithoutAnAnswerWithIdNothingIsShownAndTheTrayWorksOn) {
  using Answer = test::TestNotifications::Answer;
  const std::string name = posix::statusNotifierItemName();
  {
    SCOPED_TRACE("no service on the bus");
    // With no service there to record the call, a separate connection watches the bus for it,
    // while client is the one that talks to the tray.
    BusClient monitor(SessionBusEnvironment::address());
    monitor.monitorNotifyCalls();
    BusClient client(SessionBusEnvironment::address());
    CapturedStderr err;
    RunningTray t;
    ASSERT_TRUE(t.thread.made()) << t.thread.createError();
    NotificationLog log;
    notifyFromAnotherThread(t.thread.tray(), log.make("Kestrelbay 1.0.3 is ready to install"));
    ASSERT_TRUE(monitor.pumpUntil([&] { return monitor.notifyCallsSeen() == 1; }));
    // The bus answered the call at once with its error, which reaches the tray before this.
    auto [revision, root] = client.layout(name);
    // Nine counts the three separators along with the six entries that have labels.
    EXPECT_EQ(root.children.size(), 9u) << "the menu answers";
    EXPECT_EQ(log.shown, 0);
    EXPECT_TRUE(t.thread.runStillGoing());

    // A service that comes later shows the next one, which replaces nothing.
    test::TestNotifications service(SessionBusEnvironment::address());
    NotificationLog next;
    notifyFromAnotherThread(t.thread.tray(), next.make("Kestrelbay 1.0.4 is ready to install"));
    const std::vector<test::NotifyCall> calls = service.waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Kestrelbay 1.0.4 is ready to install");
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_TRUE(test::waitFor([&] { return next.shown == 1; }));
    // The first notification stays unshown even after a service has come: it is dropped, not kept
    // for later.
    EXPECT_EQ(log.shown, 0);
  }
  {
    SCOPED_TRACE("a service that refuses, then shows the next");
    // The list gives the answers to the first calls in order. Here it holds one, so the first call
    // is refused and the second is expected to be shown.
    test::TestNotifications service(SessionBusEnvironment::address(), {Answer::refuse});
    CapturedStderr err;
    RunningTray t;
    ASSERT_TRUE(t.thread.made()) << t.thread.createError();
    NotificationLog refused, next;
    // Both are handed over back to back, so the second may arrive while the first still waits for
    // its answer. The tray has to settle the first before it can know which id, if there is one,
    // the second replaces.
    notifyFromAnotherThread(t.thread.tray(), refused.make("Kestrelbay 1.0.3 is ready to install"));
    notifyFromAnotherThread(t.thread.tray(), next.make("Kestrelbay 1.0.4 is ready to install"));
    const std::vector<test::NotifyCall> calls = service.waitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].replacesId, 0u) << "the refused one was not shown";
    EXPECT_TRUE(test::waitFor([&] { return next.shown == 1; }));
    // The second call went out once the refusal was handled.
    EXPECT_EQ(refused.shown, 0);
  }
  {
    SCOPED_TRACE("a service that never answers");
    test::TestNotifications service(SessionBusEnvironment::address(), {Answer::never});
    BusClient client(SessionBusEnvironment::address());
    CapturedStderr err;
    // Declared outside the block below so that it outlives the tray: it can still be checked after
    // the tray was destroyed with its call unanswered, and a late callback would find it alive.
    NotificationLog log;
    {
      RunningTray t;
      ASSERT_TRUE(t.thread.made()) << t.thread.createError();
      notifyFromAnotherThread(t.thread.tray(), log.make("Kestrelbay 1.0.3 is ready to install"));
      ASSERT_EQ(service.waitForCalls(1).size(), 1u);
      auto [revision, root] = client.layout(name);
      EXPECT_EQ(root.children.size(), 9u) << "the menu answers while the call waits";
      // Entry 7 is the update entry, whose action runs before the click is answered, so its
      // counter can be checked at once without waiting.
      EXPECT_EQ(client.clickEntry(name, 7), "");
      EXPECT_EQ(t.app.updateClicks, 1);
    }  // the tray ends before the answer
    EXPECT_EQ(log.shown, 0);
  }
}

// The entries of a layout as (type, label, enabled, toggle-state or -1).
std::vector<std::tuple<std::string, std::string, bool, int>> entriesOf(const MenuNode& root) {
  // Reads the entries with at(), so a missing "type", "label" or "enabled" throws and fails the
  // test instead of passing as an empty value.
  std::vector<std::tuple<std::string, std::string, bool, int>> out;
  for (const MenuNode& n : root.children) {
    const std::string type = str(n.props.at("type"));
    if (type == "separator") {
      // Only the type of a separator is read; the other fields are fixed fillers that make it
      // comparable with the sep constant in the test below.
      out.emplace_back(type, "", false, -1);
      continue;
    }
    // -1 marks an entry without the property, which keeps a plain entry apart from an unchecked
    // checkbox, whose state is 0.
    const int toggle =
        n.props.count("toggle-state") ? std::get<int>(n.props.at("toggle-state")) : -1;
    if (n.props.count("toggle-type")) {
      EXPECT_EQ(str(n.props.at("toggle-type")), "checkmark");
    }
    out.emplace_back(type, str(n.props.at("label")), std::get<bool>(n.props.at("enabled")), toggle);
  }
  return out;
}

TEST(StatusNotifierTray, LayoutShowsTheEntriesAndFollowsChangesFromOtherThreads) {
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();

  // The revision is kept as the baseline: the changes made further down have to raise it.
  auto [revision, root] = client.layout(name);
  EXPECT_EQ(root.id, 0);
  EXPECT_EQ(str(root.props["children-display"]), "submenu");
  using E = std::tuple<std::string, std::string, bool, int>;
  const E sep{"separator", "", false, -1};
  // The version label is set as "1.0.2_beta" and served as "1.0.2__beta", since a single
  // underscore in a menu label marks the access key and would not be displayed.
  EXPECT_THAT(entriesOf(root),
              ElementsAre(E{"standard", "Kestrelbay stopped", false, -1},
                          E{"standard", "Version 1.0.2__beta", false, -1}, sep,
                          E{"standard", "Launch Kestrelbay at login", true, 0},
                          E{"standard", "Open Kestrelbay in Browser at Launch", true, 0}, sep,
                          E{"standard", "Check for Updates", true, -1}, sep,
                          E{"standard", "Quit", true, -1}));
  // Ids are position plus one, with 0 left for the root, so children[3] is entry 4. The clicks by
  // number in the other tests rest on this.
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    EXPECT_EQ(root.children[i].id, static_cast<int>(i) + 1);
  }

  // Changes made on other threads, as the supervisor and the update worker make them.
  std::thread([&] {
    // The label of the update entry is changed last, and the poll below waits for exactly that
    // label before the whole list is compared.
    t.app.status->setLabel("Kestrelbay running on port 4280");
    t.app.browser->setChecked(true);
    t.app.update->setDisabled(true);
    t.app.update->setLabel("Installing update_1...");
  }).join();
  std::vector<E> entries;
  EXPECT_TRUE(client.pumpUntil([&] {
    auto [now, tree] = client.layout(name);
    entries = entriesOf(tree);
    // entries[6] is the entry with id 7. Asking for a higher revision as well catches a layout
    // that changed while its revision stood still, which would leave a panel showing its old copy.
    return now > revision && std::get<1>(entries[6]) == "Installing update__1...";
  })) << "the layout did not follow";
  EXPECT_THAT(entries, ElementsAre(E{"standard", "Kestrelbay running on port 4280", false, -1},
                                   E{"standard", "Version 1.0.2__beta", false, -1}, sep,
                                   E{"standard", "Launch Kestrelbay at login", true, 0},
                                   E{"standard", "Open Kestrelbay in Browser at Launch", true, 1},
                                   sep, E{"standard", "Installing update__1...", false, -1}, sep,
                                   E{"standard", "Quit", true, -1}));
  // Polled on its own because the layout can already show a change before the signals for it have
  // been received. At least one of each kind is needed; how many come is left open, since several
  // changes may share one.
  EXPECT_TRUE(client.pumpUntil([&] {
    const std::vector<std::string> s = client.signalsFrom("/MenuBar");
    return std::count(s.begin(), s.end(), "LayoutUpdated") > 0 &&
           std::count(s.begin(), s.end(), "ItemsPropertiesUpdated") > 0;
  })) << "LayoutUpdated and ItemsPropertiesUpdated";

  // One entry's property alone, and the errors for what does not exist.
  test::MessagePtr reply;
  EXPECT_EQ(
      client.callMenu(
          name, "GetProperty", "is",
          [](sd_bus_message* m) { return sd_bus_message_append(m, "is", 1, "label"); }, &reply),
      "");
  const char* label = nullptr;
  ASSERT_TRUE(reply);
  // The reply is a variant, so the read names both the variant and the string expected in it. The
  // label points into reply, which has to stay alive until the comparison is done.
  ASSERT_GE(sd_bus_message_read(reply.get(), "v", "s", &label), 0);
  EXPECT_STREQ(label, "Kestrelbay running on port 4280");
  // 42 is an id no entry has. 3 is a separator, which exists but has no label, so a missing
  // property is an error just like a missing entry.
  for (const auto& [id, property] : {std::pair(42, "label"), std::pair(3, "label")}) {
    EXPECT_EQ(client.callMenu(
                  name, "GetProperty", "is",
                  [&](sd_bus_message* m) { return sd_bus_message_append(m, "is", id, property); }),
              "org.freedesktop.DBus.Error.InvalidArgs")
        << id << " " << property;
  }
}

TEST(StatusNotifierTray, ClickedRunsTheEntrysActionOnTheTrayThreadAndTheCheckmarkFollows) {
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();
  // Reads the state back from the served layout, not from the MenuItem, so it shows what a panel
  // would see. Index 3 is the entry with id 4, the login checkbox.
  auto toggleState = [&] {
    auto [revision, root] = client.layout(name);
    return std::get<int>(root.children.at(3).props.at("toggle-state"));
  };

  // An empty error means the call is answered normally but nothing runs, as for a disabled entry,
  // a separator or another event. Ids that are no entry are refused: 0 is the root, 10 is one past
  // the nine entries, and -1 is below the range.
  const struct {
    int id;
    const char* event;
    const char* error;
  } ignored[] = {
      {1, "clicked", ""},                                        // disabled: the status line
      {3, "clicked", ""},                                        // a separator
      {4, "hovered", ""},                                        // not a click
      {0, "clicked", "org.freedesktop.DBus.Error.InvalidArgs"},  // the root
      {10, "clicked", "org.freedesktop.DBus.Error.InvalidArgs"},
      {-1, "clicked", "org.freedesktop.DBus.Error.InvalidArgs"},
  };
  for (const auto& c : ignored) {
    EXPECT_EQ(client.clickEntry(name, c.id, c.event), c.error) << c.id << " " << c.event;
  }
  EXPECT_EQ(toggleState(), 0) << "nothing above clicked the login entry";

  // The login action flips the checkmark on each click, so two clicks take the state from 0 to 1
  // and back to 0. The second round also shows that unchecking reaches the layout.
  for (const int expected : {1, 0}) {
    EXPECT_EQ(client.clickEntry(name, 4), "");
    EXPECT_TRUE(client.pumpUntil([&] { return toggleState() == expected; }))
        << "toggle-state " << expected;
  }
  EXPECT_EQ(t.app.loginClickThread.load(), t.trayThread) << "the action ran on the tray thread";

  EXPECT_EQ(client.clickEntry(name, 7), "");
  EXPECT_EQ(client.clickEntry(name, 9), "");
  // Each click ran before its reply: they are counted by now.
  EXPECT_EQ(t.app.updateClicks, 1);
  EXPECT_EQ(t.app.quitClicks, 1);
}

TEST(StatusNotifierTray, RegistersWithTheWatcherAndAgainWhenAWatcherAppearsOrRestarts) {
  const std::string name = posix::statusNotifierItemName();
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;  // no watcher yet: the item waits
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  EXPECT_TRUE(client.nameHasOwner(name));
  // A watcher that comes while the item's first attempt is still on its way may get the item
  // twice, which watchers take as once: what counts is that each one gets it.
  {
    test::TestWatcher first(SessionBusEnvironment::address());
    // Each() alone is satisfied by an empty list, so Not(IsEmpty()) is what makes the test fail
    // when no registration came.
    EXPECT_THAT(first.waitForRegistrations(1), AllOf(Not(IsEmpty()), Each(name)));
  }  // the watcher ends (a panel restarting)
  // Started after the block above has ended the first watcher, so the tray sees one go and another
  // appear while it keeps running.
  test::TestWatcher second(SessionBusEnvironment::address());
  EXPECT_THAT(second.waitForRegistrations(1), AllOf(Not(IsEmpty()), Each(name)));
  EXPECT_TRUE(t.thread.runStillGoing());
}

// The notice for a desktop without a status area: once when no watcher has taken the item in
// the time given, none when one has.
TEST(StatusNotifierTray, UnseenIconNoticeComesOnceWithoutAWatcherAndNotWithOne) {
  constexpr auto kAfter = std::chrono::milliseconds(300);
  for (const bool withWatcher : {false, true}) {
    SCOPED_TRACE(withWatcher ? "a watcher takes the item" : "no watcher");
    test::TestNotifications service(SessionBusEnvironment::address());
    // Declared before the tray thread and filled only in the second round, so that the watcher is
    // already on the bus when the tray calls show().
    std::optional<test::TestWatcher> watcher;
    if (withWatcher) watcher.emplace(SessionBusEnvironment::address());
    CapturedStderr err;
    NotificationLog notice;
    TrayThread thread(createTray, [&](Tray& tray) {
      EXPECT_TRUE(tray.setIcon(appIcon()).ok());
      // Set before show(), so the notice and its delay are known by the time the tray starts
      // looking for a watcher.
      tray.setUnseenIconNotice(
          notice.make("Kestrelbay is running at http://127.0.0.1:4280", "Open", "open"), kAfter);
      EXPECT_TRUE(tray.show().ok());
    });
    ASSERT_TRUE(thread.made()) << thread.createError();
    const auto shownAt = std::chrono::steady_clock::now();
    if (withWatcher) {
      EXPECT_THAT(watcher->waitForRegistrations(1), Not(IsEmpty()));
      // Nothing to wait on for a notice that must not come: let its time pass.
      std::this_thread::sleep_until(shownAt + 3 * kAfter);
    } else {
      // Without a watcher the notice is the only call so far. The size is asserted before calls[0]
      // is used, so a notice that never came fails the test instead of reading past the end.
      const std::vector<test::NotifyCall> calls = service.waitForCalls(1);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_GE(std::chrono::steady_clock::now() - shownAt, kAfter) << "not before its time";
      EXPECT_EQ(calls[0].summary, "Kestrelbay is running at http://127.0.0.1:4280");
      EXPECT_THAT(calls[0].actions, ElementsAre("default", "", "open", "Open"));
      EXPECT_TRUE(calls[0].image.has_value()) << "with the icon, as every notification";
      ASSERT_TRUE(test::waitFor([&] { return notice.shown == 1; }));
    }
    // A later notification is the next call: the notice came once, or not at all.
    NotificationLog later;
    notifyFromAnotherThread(thread.tray(), later.make("Kestrelbay 1.0.3 is ready to install"));
    // The later notification is one call in both rounds; without a watcher the notice went before
    // it, which makes two. In both cases it has to be the last call.
    const std::size_t expected = withWatcher ? 1 : 2;
    const std::vector<test::NotifyCall> calls = service.waitForCalls(expected);
    ASSERT_EQ(calls.size(), expected);
    EXPECT_EQ(calls.back().summary, "Kestrelbay 1.0.3 is ready to install");
    ASSERT_TRUE(test::waitFor([&] { return later.shown == 1; }));
    // Counted again once the later notification has been shown, so a second notice sent meanwhile
    // would be caught.
    EXPECT_EQ(service.waitForCalls(expected).size(), expected);
  }
}

TEST(StatusNotifierTray, RegistersWithAWatcherThatIsAlreadyThere) {
  test::TestWatcher watcher(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  // ElementsAre with one name demands exactly one registration. The test above allows repeats
  // because its watchers appear while the tray is running; here the watcher was there from the
  // start.
  EXPECT_THAT(watcher.waitForRegistrations(1), ElementsAre(posix::statusNotifierItemName()));
}

TEST(StatusNotifierTray, DestroyReleasesTheNameFromAnyThread) {
  BusClient client(SessionBusEnvironment::address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  const std::string name = posix::statusNotifierItemName();
  EXPECT_TRUE(client.nameHasOwner(name));
  // Called on a thread that is neither the test's nor the tray's. The join makes sure destroy()
  // has returned before the end of run() is checked.
  std::thread([&] { t.thread.tray().destroy(); }).join();
  ASSERT_TRUE(t.thread.runReturnedOk()) << t.thread.runError();
  EXPECT_FALSE(client.nameHasOwner(name)) << "released when run() returns, the tray still there";
}

TEST(StatusNotifierTray, TheEndOfTheBusConnectionEndsRun) {
  test::PrivateBus own;
  // A bus of its own, because stopping the shared one would break the tests that follow. The
  // override has to be in place before RunningTray calls createTray(), and it ends with the test,
  // so later tests find the shared bus again.
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", own.address());
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  EXPECT_TRUE(t.thread.runStillGoing());
  own.stop();  // the desktop session ends
  EXPECT_TRUE(t.thread.runReturnedOk()) << t.thread.runError();
}

TEST(StatusNotifierTray, CloseSignalsEndRunAsInTheHeadlessTray) {
  CapturedStderr err;
  RunningTray t;
  ASSERT_TRUE(t.thread.made()) << t.thread.createError();
  struct sigaction before {};
  // Passing null as the new action only reads the current one and leaves the signal's handling as
  // it is.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  // Waits until the loop has taken the signal over, then sends it to the process.
  ASSERT_TRUE(test::waitFor([&] {
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    // While the default action is in place, SIGTERM would end the whole test program, and an
    // ignored signal would never reach the loop. So the signal is sent only once a real handler is
    // installed.
    return now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
  }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(t.thread.runReturnedOk()) << t.thread.runError();
}

// ---- The icon and the labels ----

std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgba) {
  // rgba has to hold width * height * 4 bytes, since libpng reads that many from it without
  // knowing the vector's length; the 2000 x 1 image below therefore passes 8000.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and only reports the space needed. The second call
  // fills the buffer and sets size to the bytes written, to which the vector is then cut.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(StatusNotifierTrayIcon, PixelsBecomeArgbInNetworkOrderWithAHalfSizeFor32AndMore) {
  Result<std::vector<posix::IconPixmap>> tiny = posix::decodeIconPixmaps(test::tinyPng());
  ASSERT_TRUE(tiny.ok()) << tiny.message();
  ASSERT_EQ(tiny->size(), 1u) << "4 x 4: no half size";
  EXPECT_EQ((*tiny)[0].width, 4);
  EXPECT_EQ((*tiny)[0].height, 4);
  // 4 x 4 pixels of 4 bytes each.
  ASSERT_EQ((*tiny)[0].argb.size(), 64u);
  // The teal RGBA pixel 14 86 80 ff as A, R, G, B.
  EXPECT_THAT(std::vector<std::uint8_t>((*tiny)[0].argb.begin(), (*tiny)[0].argb.begin() + 4),
              ElementsAre(0xff, 0x14, 0x86, 0x80));

  // 32 x 32: left half opaque red, right half transparent; the half size averages 2 x 2.
  std::vector<std::uint8_t> rgba;
  // The colour changes at column 16, an even one, so each 2 x 2 block lies wholly on one side of
  // the edge. The averages are then exact values and no rounding enters the checks.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool red = x < 16;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(red ? 255 : 0), 0, 0,
                               static_cast<std::uint8_t>(red ? 255 : 0)});
    }
  }
  Result<std::vector<posix::IconPixmap>> both = posix::decodeIconPixmaps(encodePng(32, 32, rgba));
  ASSERT_TRUE(both.ok()) << both.message();
  ASSERT_EQ(both->size(), 2u);
  const posix::IconPixmap& half = (*both)[0];
  const posix::IconPixmap& full = (*both)[1];
  EXPECT_EQ(half.width, 16);
  EXPECT_EQ(full.width, 32);
  auto pixel = [](const posix::IconPixmap& p, int x, int y) {
    // Rows follow each other without padding. Pixel (7, 15) of the half size starts at (15 * 16 +
    // 7) * 4 = 988.
    const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * 4;
    return std::vector<std::uint8_t>(p.argb.begin() + at, p.argb.begin() + at + 4);
  };
  // The bottom left and top right corners are checked, so swapped coordinates or a wrong row
  // length would show.
  EXPECT_THAT(pixel(full, 0, 31), ElementsAre(255, 255, 0, 0));
  EXPECT_THAT(pixel(full, 16, 0), ElementsAre(0, 0, 0, 0));
  // Column 7 of the half size averages columns 14 and 15 of the full one, both red; column 8
  // averages 16 and 17, both transparent.
  EXPECT_THAT(pixel(half, 7, 15), ElementsAre(255, 255, 0, 0));
  EXPECT_THAT(pixel(half, 8, 0), ElementsAre(0, 0, 0, 0));
}

TEST(StatusNotifierTrayIcon, BrokenOrHugeImagesAreRefusedWithTheirReason) {
  std::vector<std::uint8_t> cut = test::tinyPng();
  // A PNG starts with an 8-byte signature and a 25-byte header chunk. 40 bytes therefore keep a
  // complete header and break off in the chunk after it, so the size can be read but the image
  // cannot.
  cut.resize(40);
  std::vector<std::uint8_t> wrongCrc = test::tinyPng();
  // The checksum follows the signature (8 bytes), the chunk's length and type (4 each) and the 13
  // bytes of header data: 8 + 4 + 4 + 13 = 29. Flipping its first byte leaves the header's
  // contents intact.
  wrongCrc[29] ^= 0xff;  // the header's checksum
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"not a PNG", {'G', 'I', 'F', '8'}, "tray icon: the image is not a PNG file"},
      {"cut short", cut, "tray icon: "},
      {"wrong checksum", wrongCrc, "tray icon: "},
      {"too wide", encodePng(2000, 1, std::vector<std::uint8_t>(8000, 0x7f)),
       "tray icon: 2000 x 1 pixels is not an icon size (at most 1024 on a side)"},
  };
  for (const auto& c : cases) {
    Result<std::vector<posix::IconPixmap>> decoded = posix::decodeIconPixmaps(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.what;
    // Only the start is compared, because for the two damaged images the rest of the message comes
    // from libpng. The size check below makes sure that some reason follows the prefix.
    EXPECT_THAT(decoded.message(), ::testing::StartsWith(c.message)) << c.what;
    EXPECT_GT(decoded.message().size(), std::string("tray icon: ").size()) << c.what;
  }
}

TEST(StatusNotifierTrayMenu, UnderscoresInLabelsAreDoubled) {
  // Each underscore is doubled wherever it stands, so the four in "__init__" become eight. The
  // two-byte UTF-8 letter has to come through unchanged, and an empty label stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Quit", "Quit"},
      {"_", "__"},
      {"Version 1.0.2_beta_2", "Version 1.0.2__beta__2"},
      {"__init__", "____init____"},
      {"caf\xc3\xa9_", "caf\xc3\xa9__"},
      {"", ""},
  };
  for (const auto& [label, shown] : cases) EXPECT_EQ(posix::escapeMenuLabel(label), shown);
}

}  // namespace
}  // namespace kb::platform
