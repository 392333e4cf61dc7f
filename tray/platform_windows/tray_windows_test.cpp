// The Win32 tray read back through the real window and HMENU, beyond the contract of
// platform/tray.h (platform/tray_test.cpp). Needs a display (under Wine: an X display), since the
// tray is a real top-level window with a notification-area icon.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "platform/tray.h"
#include "platform/tray_contract_support.h"
#include "platform_windows/tray_windows_testing.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

using test::tinyPng;
using test::TrayThread;
using test::waitFor;

win::TrayHandles handles(TrayThread& t) { return win::trayHandles(t.tray()); }

// The Win32 id of the tray thread, which owns the tray window.
DWORD trayThreadId(TrayThread& t) { return ::GetWindowThreadProcessId(handles(t).window, nullptr); }

// One entry of the real menu.
struct RealEntry {
  std::string label;
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  bool separator() const { return (type & MFT_SEPARATOR) != 0; }
  bool checked() const { return (state & MFS_CHECKED) != 0; }
  bool disabled() const { return (state & MFS_DISABLED) != 0; }
};

RealEntry readEntry(HMENU menu, UINT index) {
  MENUITEMINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
  RealEntry entry;
  if (!::GetMenuItemInfoW(menu, index, TRUE, &info)) return entry;
  std::wstring text(info.cch + 1, L'\0');
  info.dwTypeData = text.data();
  info.cch = static_cast<UINT>(text.size());
  if (!::GetMenuItemInfoW(menu, index, TRUE, &info)) return entry;
  text.resize(info.cch);
  entry.label = win::narrow(text);
  entry.type = info.fType;
  entry.state = info.fState;
  entry.id = info.wID;
  return entry;
}

// The open popup menu of the thread, or nullptr.
HWND visiblePopup(DWORD thread) {
  HWND popup = nullptr;
  ::EnumThreadWindows(
      thread,
      [](HWND w, LPARAM found) -> BOOL {
        wchar_t name[16] = {};
        if (::GetClassNameW(w, name, 16) > 0 && std::wstring_view(name) == L"#32768" &&
            ::IsWindowVisible(w)) {
          *reinterpret_cast<HWND*>(found) = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&popup));
  return popup;
}

HWND waitForPopup(DWORD thread) {
  HWND popup = nullptr;
  waitFor([&] { return (popup = visiblePopup(thread)) != nullptr; });
  return popup;
}

// An event on the icon as the shell reports it (version 4 form: the anchor in wParam).
void postIconEvent(HWND window, UINT event) {
  ::PostMessageW(window, win::kTrayCallbackMessage, MAKEWPARAM(40, 40), MAKELPARAM(event, 1));
}

// A key pressed and released, for the menu loop of the window's thread.
void postKey(HWND window, WPARAM key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 0);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

// The tray's menu as the program builds it, with values set before it is attached.
struct ModelMenu {
  std::shared_ptr<Menu> menu = std::make_shared<Menu>();
  std::shared_ptr<MenuItem> status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
  std::shared_ptr<MenuItem> separator = menu->add(MenuItemKind::separator);
  std::shared_ptr<MenuItem> login = menu->add(MenuItemKind::checkbox, "Launch Kestrelbay at login");
  std::shared_ptr<MenuItem> browser =
      menu->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch");
  std::shared_ptr<MenuItem> update = menu->add(MenuItemKind::normal, "Check for Updates");
  std::shared_ptr<MenuItem> plain = menu->add(MenuItemKind::normal, "Photos & videos");
  ModelMenu() {
    status->setDisabled(true);
    login->setChecked(true);
    plain->setChecked(true);  // a check mark shows on checkbox entries only
  }
};

void setUpWithMenu(Tray& tray, const std::shared_ptr<Menu>& menu) {
  ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
  ASSERT_TRUE(tray.setTooltip("Kestrelbay").ok());
  ASSERT_TRUE(tray.attachMenu(menu).ok());
}

// Every test here needs a display: under Wine, an X display (DISPLAY) with Wine's shell tray.
using TrayWindowsTest = ::testing::Test;

TEST_F(TrayWindowsTest, MenuShowsTheModelAsAttached) {
  ModelMenu m;
  TrayThread t(createTray, [&](Tray& tray) { setUpWithMenu(tray, m.menu); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HMENU real = handles(t).menu;
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(::GetMenuItemCount(real), 6);

  RealEntry e0 = readEntry(real, 0);
  EXPECT_EQ(e0.label, "Kestrelbay stopped");
  EXPECT_TRUE(e0.disabled());
  EXPECT_EQ(e0.id, win::kFirstMenuCommand);
  EXPECT_TRUE(readEntry(real, 1).separator());
  EXPECT_TRUE(readEntry(real, 2).checked());
  EXPECT_FALSE(readEntry(real, 2).disabled());
  EXPECT_FALSE(readEntry(real, 3).checked());
  EXPECT_EQ(readEntry(real, 4).label, "Check for Updates");
  EXPECT_EQ(readEntry(real, 5).label, "Photos && videos");  // "&" is shown, not a mnemonic
  EXPECT_FALSE(readEntry(real, 5).checked());
  t.stop();
}

TEST_F(TrayWindowsTest, MenuFollowsChangesFromOtherThreads) {
  ModelMenu m;
  TrayThread t(createTray, [&](Tray& tray) { setUpWithMenu(tray, m.menu); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HMENU real = handles(t).menu;
  ASSERT_NE(real, nullptr);

  // Changes from two other threads at once, each many times; the last values must show.
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) m.status->setLabel("Kestrelbay starting... " + std::to_string(i));
    m.status->setLabel("Kestrelbay running on port 4280");
    m.status->setDisabled(false);
    m.login->setChecked(false);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) m.browser->setChecked(i % 2 == 0);
    m.browser->setChecked(true);
    m.update->setLabel("Install Kestrelbay 2.0.0 \xc3\xa9\xe6\x97\xa5");  // non-ASCII
    m.update->setDisabled(true);
  });
  a.join();
  b.join();
  EXPECT_TRUE(waitFor([&] {
    RealEntry s = readEntry(real, 0), l = readEntry(real, 2), br = readEntry(real, 3),
              u = readEntry(real, 4);
    return s.label == "Kestrelbay running on port 4280" && !s.disabled() && !l.checked() &&
           br.checked() && u.label == "Install Kestrelbay 2.0.0 \xc3\xa9\xe6\x97\xa5" &&
           u.disabled();
  })) << "menu shows: "
      << readEntry(real, 0).label << " / " << readEntry(real, 4).label;

  // An empty label stays an (empty) entry; it does not turn into a separator.
  m.status->setLabel("");
  EXPECT_TRUE(waitFor([&] { return readEntry(real, 0).label.empty(); }));
  EXPECT_FALSE(readEntry(real, 0).separator());
  m.status->setLabel("Kestrelbay stopped");
  EXPECT_TRUE(waitFor([&] { return readEntry(real, 0).label == "Kestrelbay stopped"; }));
  EXPECT_FALSE(readEntry(real, 0).separator());

  t.stop();
}

TEST_F(TrayWindowsTest, ChosenEntryRunsOnTheTrayThreadUnlessDisabledOrSeparator) {
  auto menu = std::make_shared<Menu>();
  std::atomic<int> disabledClicks{0};
  std::atomic<int> clicks{0};
  std::atomic<DWORD> clickThread{0};
  auto off = menu->add(MenuItemKind::normal, "Off", [&] { ++disabledClicks; });
  off->setDisabled(true);
  menu->add(MenuItemKind::separator);
  menu->add(MenuItemKind::checkbox, "On", [&] {
    clickThread = ::GetCurrentThreadId();
    ++clicks;
  });
  TrayThread t(createTray, [&](Tray& tray) { ASSERT_TRUE(tray.attachMenu(menu).ok()); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = handles(t).window;
  const DWORD trayThread = trayThreadId(t);

  // Commands arrive in order: once "On" has run, "Off" and the separator were handled.
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 0, 0);
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 1, 0);
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 2, 0);
  ASSERT_TRUE(waitFor([&] { return clicks.load() == 1; }));
  EXPECT_EQ(disabledClicks.load(), 0);
  EXPECT_EQ(clickThread.load(), trayThread);
  // A check mark changes only when a handler sets it.
  EXPECT_FALSE(readEntry(handles(t).menu, 2).checked());
  t.stop();
  EXPECT_TRUE(t.runReturnedOk());
}

// The real popup: opened as by a right click on the icon, changed while open, and chosen with
// the keyboard.
TEST_F(TrayWindowsTest, PopupMenuOpensUpdatesWhileOpenAndRunsTheChosenEntry) {
  auto menu = std::make_shared<Menu>();
  std::atomic<DWORD> clickThread{0};
  auto first = menu->add(MenuItemKind::normal, "Check for Updates",
                         [&] { clickThread = ::GetCurrentThreadId(); });
  menu->add(MenuItemKind::separator);
  menu->add(MenuItemKind::normal, "Quit");
  std::atomic<bool> probed{false};
  menu->add(MenuItemKind::normal, "Probe", [&] { probed = true; });
  TrayThread t(createTray, [&](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.attachMenu(menu).ok());
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = handles(t).window;
  HMENU real = handles(t).menu;
  const DWORD trayThread = trayThreadId(t);

  // A left click does nothing: once a command posted after it has run, no menu is open.
  for (UINT event : {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(NIN_SELECT)}) {
    postIconEvent(window, event);
  }
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 3, 0);
  ASSERT_TRUE(waitFor([&] { return probed.load(); }));
  EXPECT_EQ(visiblePopup(trayThread), nullptr) << "a left click opened the menu";
  postIconEvent(window, WM_CONTEXTMENU);  // the right click
  HWND popup = waitForPopup(trayThread);
  ASSERT_NE(popup, nullptr) << "the menu did not open";

  first->setLabel("Install Kestrelbay 2.0.0");
  EXPECT_TRUE(waitFor([&] { return readEntry(real, 0).label == "Install Kestrelbay 2.0.0"; }))
      << "the open menu did not follow the change";

  // Down selects the first entry, Return chooses it.
  postKey(window, VK_DOWN);
  postKey(window, VK_RETURN);
  EXPECT_TRUE(waitFor([&] { return clickThread.load() != 0; })) << "no entry was chosen";
  EXPECT_EQ(clickThread.load(), trayThread);
  EXPECT_TRUE(waitFor([&] { return !::IsWindowVisible(popup); }));

  // From the keyboard (Enter or the space bar on the icon); Escape closes it, choosing nothing.
  clickThread = 0;
  probed = false;
  postIconEvent(window, NIN_KEYSELECT);
  ASSERT_NE(waitForPopup(trayThread), nullptr) << "the menu did not open from the keyboard";
  postKey(window, VK_ESCAPE);
  EXPECT_TRUE(waitFor([&] { return visiblePopup(trayThread) == nullptr; }));
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 3, 0);
  ASSERT_TRUE(waitFor([&] { return probed.load(); }));
  EXPECT_EQ(clickThread.load(), 0u);

  t.stop();
  EXPECT_TRUE(t.runReturnedOk());
}

TEST_F(TrayWindowsTest, DestroyFromAnotherThreadRemovesTheIconAtOnceAndEndsRun) {
  TrayThread t(createTray, [](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.setTooltip("Kestrelbay").ok());
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof(probe);
  probe.hWnd = handles(t).window;
  probe.uID = 1;
  probe.uFlags = NIF_TIP;
  wcscpy(probe.szTip, L"Kestrelbay running on port 4280");
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &probe)) << "the icon is not shown";
  EXPECT_TRUE(t.tray().setTooltip("Kestrelbay stopped").ok());  // any thread

  std::thread other([&] {
    t.tray().destroy();
    // Gone when destroy() returns, before the tray thread has done anything.
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &probe));
    t.tray().destroy();  // idempotent
  });
  other.join();
  EXPECT_TRUE(t.runReturnedOk());
  EXPECT_FALSE(::IsWindow(probe.hWnd));
  // Nothing brings the icon back after the tray was destroyed.
  EXPECT_TRUE(t.tray().setTooltip("later").ok());
  EXPECT_FALSE(t.tray().show().ok());
  EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &probe));
}

TEST_F(TrayWindowsTest, CloseRequestEndsRunLikeDestroy) {
  TrayThread t(createTray, [](Tray& tray) { (void)tray.show(); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = ::FindWindowW(win::kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr) << "no window of the class KestrelbayTrayWindow";
  EXPECT_EQ(window, handles(t).window);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(t.runReturnedOk());
  EXPECT_FALSE(::IsWindow(window));
}

TEST_F(TrayWindowsTest, SessionEndRunsTheHandlerOnTheTrayThreadThenEndsRun) {
  std::atomic<int> calls{0};
  std::atomic<DWORD> handlerThread{0};
  TrayThread t(createTray, [&](Tray& tray) {
    tray.setSessionEndHandler([&] {
      handlerThread = ::GetCurrentThreadId();
      ++calls;
    });
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = handles(t).window;
  const DWORD trayThread = trayThreadId(t);
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  // A session end that was cancelled changes nothing.
  ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(t.runStillGoing());
  // The handler has finished when the system's message returns.
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(handlerThread.load(), trayThread);
  EXPECT_TRUE(t.runReturnedOk());
}

TEST_F(TrayWindowsTest, UndecodableIconsAndMenuCallsOffTheTrayThreadGiveErrors) {
  TrayThread t(createTray, [](Tray& tray) {
    std::vector<std::uint8_t> cut = tinyPng();
    cut.resize(30);  // a PNG signature with a broken image behind it
    const Status broken = tray.setIcon(cut);
    EXPECT_FALSE(broken.ok());
    EXPECT_THAT(broken.message(), ::testing::StartsWith("tray icon: "));
    EXPECT_FALSE(tray.attachMenu(nullptr).ok());
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  // Calls that belong to the tray thread are refused elsewhere.
  EXPECT_FALSE(t.tray().attachMenu(std::make_shared<Menu>()).ok());
  EXPECT_FALSE(t.tray().run().ok());
  t.stop();
  EXPECT_TRUE(t.runReturnedOk());
}

}  // namespace
}  // namespace kb::platform
