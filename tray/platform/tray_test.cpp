// The contract of platform/tray.h and platform/menu.h that every backend passes: written against
// the headers only and compiled into each backend's test program. Every case runs for the tray
// of createTray() (under Wine: a real notification-area icon in the virtual desktop; on POSIX:
// the headless tray) and for the one of createHeadlessTray().
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/menu.h"
#include "platform/tray.h"
#include "support/platform/tray_contract_support.h"

namespace kb::platform {
namespace {

using test::tinyPng;
using test::TrayThread;

// The trays every case runs for. SCOPED_TRACE does not reach the tray thread: what runs there
// names the kind of tray itself.
const struct TrayKind {
  const char* name;
  TrayThread::Factory make;
} kTrayKinds[] = {{"createTray", createTray}, {"createHeadlessTray", createHeadlessTray}};

// Takes what the program writes to standard error for the object's lifetime and drops it.
class DiscardedStderr {
 public:
  DiscardedStderr() { ::testing::internal::CaptureStderr(); }
  ~DiscardedStderr() { (void)::testing::internal::GetCapturedStderr(); }
  DiscardedStderr(const DiscardedStderr&) = delete;
  DiscardedStderr& operator=(const DiscardedStderr&) = delete;
};

TEST(Tray, SetIconTakesAPngAndRefusesOtherBytesWithOneMessage) {
  const std::vector<std::uint8_t> notPng[] = {
      {},
      {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a},        // the signature cut short
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\r'},  // one byte of it wrong
      {'P', 'N', 'G', ' ', 'i', 'm', 'a', 'g', 'e', ' ', 'n', 'o', 't'},
  };
  for (const TrayKind& kind : kTrayKinds) {
    SCOPED_TRACE(kind.name);
    TrayThread t(kind.make, [&](Tray& tray) {
      for (const std::vector<std::uint8_t>& bytes : notPng) {
        EXPECT_EQ(tray.setIcon(bytes).message(), "tray icon: the image is not a PNG file")
            << kind.name << ", " << bytes.size() << " bytes";
      }
      for (int i = 0; i < 2; ++i) {  // the second replaces the first
        const Status taken = tray.setIcon(tinyPng());
        EXPECT_TRUE(taken.ok()) << kind.name << ": " << taken.message();
      }
    });
    ASSERT_TRUE(t.made()) << t.createError();
    t.stop();
    EXPECT_TRUE(t.runReturnedOk()) << t.runError();
  }
}

TEST(Tray, TooltipMenuAndIconAreTakenOnTheTrayThreadAndTooltipAndEntriesFromAnyOther) {
  const std::string tooltips[] = {
      "Kestrelbay",
      "",
      "Kestrelbay running on port 4280",
      "two\nlines",
      std::string(300, 'x'),                                     // longer than any shell shows
      "Kestrelbay 2.0.0 \xc3\xa9\xe6\x97\xa5 \xf0\x9f\x93\xb7",  // non-ASCII, one beyond the BMP
  };
  for (const TrayKind& kind : kTrayKinds) {
    SCOPED_TRACE(kind.name);
    auto menu = std::make_shared<Menu>();
    std::shared_ptr<MenuItem> status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
    menu->add(MenuItemKind::separator);
    std::shared_ptr<MenuItem> login = menu->add(MenuItemKind::checkbox, "Launch at login");
    DiscardedStderr quiet;  // the headless tray of POSIX writes tooltips there
    TrayThread t(kind.make, [&](Tray& tray) {
      for (const std::string& text : tooltips) {
        EXPECT_TRUE(tray.setTooltip(text).ok()) << kind.name << ": " << text;
      }
      EXPECT_TRUE(tray.setIcon(tinyPng()).ok()) << kind.name;
      EXPECT_TRUE(tray.attachMenu(menu).ok()) << kind.name;
      const Status shown = tray.show();
      EXPECT_TRUE(shown.ok()) << kind.name << ": " << shown.message();
    });
    ASSERT_TRUE(t.made()) << t.createError();

    // While the tray runs: tooltips from one thread, entry changes from another.
    std::thread tips([&] {
      for (const std::string& text : tooltips) {
        EXPECT_TRUE(t.tray().setTooltip(text).ok()) << kind.name << ": " << text;
      }
    });
    std::thread entries([&] {
      for (int i = 0; i < 200; ++i) {
        status->setLabel("Kestrelbay starting... " + std::to_string(i));
        login->setChecked(i % 2 == 0);
        status->setDisabled(i % 3 == 0);
      }
      status->setLabel("Kestrelbay running on port 4280");
      login->setChecked(false);
      status->setDisabled(false);
    });
    tips.join();
    entries.join();
    EXPECT_TRUE(t.runStillGoing()) << t.runError();
    EXPECT_EQ(status->label(), "Kestrelbay running on port 4280");
    EXPECT_FALSE(status->disabled());
    EXPECT_FALSE(login->checked());
    t.stop();
    EXPECT_TRUE(t.runReturnedOk()) << t.runError();
  }
}

TEST(Tray, DestroyFromAnotherThreadEndsRunWithSuccess) {
  for (const TrayKind& kind : kTrayKinds) {
    SCOPED_TRACE(kind.name);
    Result<std::unique_ptr<Tray>> made = kind.make();
    ASSERT_TRUE(made.ok()) << made.message();
    Tray& tray = **made;
    auto menu = std::make_shared<Menu>();
    std::shared_ptr<MenuItem> status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.attachMenu(menu).ok());
    ASSERT_TRUE(tray.show().ok());

    std::thread other([&] {
      status->setLabel("Kestrelbay stopping...");  // entries stay usable from any thread
      tray.destroy();
      tray.destroy();  // idempotent
    });
    const Status ran = tray.run();
    other.join();
    EXPECT_TRUE(ran.ok()) << ran.message();
    EXPECT_EQ(status->label(), "Kestrelbay stopping...");
    const Status again = tray.run();
    EXPECT_TRUE(again.ok()) << "a destroyed tray's loop returns at once: " << again.message();
    tray.destroy();
    EXPECT_TRUE(tray.setTooltip("later").ok()) << "a destroyed tray still takes tooltips";
  }
}

TEST(Tray, DestroyBeforeRunMakesRunReturn) {
  for (const TrayKind& kind : kTrayKinds) {
    SCOPED_TRACE(kind.name);
    TrayThread t(
        kind.make, [&](Tray& tray) { ASSERT_TRUE(tray.setIcon(tinyPng()).ok()) << kind.name; },
        /*holdRun=*/true);
    ASSERT_TRUE(t.made()) << t.createError();
    t.tray().destroy();
    t.tray().destroy();
    t.release();
    EXPECT_TRUE(t.runReturnedOk()) << t.runError();
  }
}

TEST(Menu, EntriesKeepTheirKindLabelAndStateAndRunTheirHandler) {
  Menu menu;
  int clicks = 0;
  std::shared_ptr<MenuItem> open = menu.add(MenuItemKind::normal, "Open", [&] { ++clicks; });
  std::shared_ptr<MenuItem> separator = menu.add(MenuItemKind::separator);
  std::shared_ptr<MenuItem> login = menu.add(MenuItemKind::checkbox, "Launch at login");
  ASSERT_EQ(menu.items().size(), 3u);
  EXPECT_EQ(menu.items()[0], open);
  EXPECT_EQ(menu.items()[1], separator);
  EXPECT_EQ(menu.items()[2], login);

  EXPECT_EQ(open->kind(), MenuItemKind::normal);
  EXPECT_EQ(separator->kind(), MenuItemKind::separator);
  EXPECT_EQ(login->kind(), MenuItemKind::checkbox);
  EXPECT_EQ(open->label(), "Open");
  EXPECT_EQ(separator->label(), "");
  for (const auto& item : menu.items()) {
    EXPECT_FALSE(item->checked());
    EXPECT_FALSE(item->disabled());
  }

  login->setChecked(true);
  open->setDisabled(true);
  open->setLabel("Open Kestrelbay");
  EXPECT_TRUE(login->checked());
  EXPECT_TRUE(open->disabled());
  EXPECT_EQ(open->label(), "Open Kestrelbay");
  EXPECT_FALSE(login->disabled());

  open->click();
  EXPECT_EQ(clicks, 1);
  login->click();  // no handler: nothing happens
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(login->checked()) << "a click changes no check mark by itself";
}

TEST(Menu, ChangesFromManyThreadsReachTheListenerWithNoLockHeld) {
  Menu menu;
  std::vector<std::shared_ptr<MenuItem>> items;
  for (int i = 0; i < 4; ++i) items.push_back(menu.add(MenuItemKind::checkbox, "entry"));
  std::atomic<int> notified{0};
  menu.setChangeListener([&] {
    // A tray reads every entry when told of a change: no entry's lock may be held here.
    for (const auto& item : menu.items()) (void)item->label(), (void)item->checked();
    ++notified;
  });

  constexpr int kChanges = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      MenuItem& mine = *items[static_cast<std::size_t>(i)];
      MenuItem& next = *items[static_cast<std::size_t>((i + 1) % 4)];
      for (int n = 0; n < kChanges; ++n) {
        mine.setLabel("entry " + std::to_string(i) + "." + std::to_string(n));
        mine.setChecked(n % 2 == 1);
        next.setDisabled(n % 2 == 0);  // another thread sets this entry's label meanwhile
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(notified.load(), 4 * kChanges * 3) << "one notification for each change";
  for (int i = 0; i < 4; ++i) {
    const MenuItem& item = *items[static_cast<std::size_t>(i)];
    EXPECT_EQ(item.label(), "entry " + std::to_string(i) + "." + std::to_string(kChanges - 1));
    EXPECT_TRUE(item.checked());
    EXPECT_FALSE(item.disabled());
  }

  menu.setChangeListener({});  // detached: changes are kept, nobody is told
  items[0]->setLabel("after");
  EXPECT_EQ(notified.load(), 4 * kChanges * 3);
  EXPECT_EQ(items[0]->label(), "after");
}

}  // namespace
}  // namespace kb::platform
