// The Win32 tray read back through the real window and HMENU, beyond the contract of
// platform/tray.h (platform/tray_test.cpp). Needs a display (under Wine: an X display), since the
// tray is a real top-level window with a notification-area icon.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "platform/tray.h"
#include "platform_windows/util_windows.h"
#include "support/platform/tray_contract_support.h"
#include "support/platform_windows/tray_windows_testing.h"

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

// An event in the form of shells without NOTIFYICON_VERSION_4: the mouse message in lParam.
void postOlderIconEvent(HWND window, UINT event) {
  ::PostMessageW(window, win::kTrayCallbackMessage, 1, static_cast<LPARAM>(event));
}

// A menu whose one entry, chosen through a posted WM_COMMAND, tells that the tray thread has
// handled every message posted before it.
struct Probe {
  std::shared_ptr<Menu> menu = std::make_shared<Menu>();
  std::atomic<int> reached{0};
  Probe() {
    menu->add(MenuItemKind::normal, "Probe", [this] { ++reached; });
  }
  // Waits until the tray thread has handled what was posted to `window` so far.
  bool drain(HWND window) {
    const int before = reached.load();
    ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand, 0);
    return waitFor([&] { return reached.load() > before; });
  }
};

// Counts the calls of a notification's handlers and the thread they ran on.
struct NotificationCalls {
  std::atomic<int> shown{0};
  std::atomic<int> clicked{0};
  std::atomic<DWORD> shownThread{0};
  std::atomic<DWORD> clickedThread{0};
  TrayNotification make(std::string title, std::string text) {
    TrayNotification n;
    n.title = std::move(title);
    n.text = std::move(text);
    n.onShown = [this] {
      shownThread = ::GetCurrentThreadId();
      ++shown;
    };
    n.onClicked = [this] {
      clickedThread = ::GetCurrentThreadId();
      ++clicked;
    };
    return n;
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

// The events the shell sends for clicks on the icon, in both forms: a double-click opens (the
// activate handler runs once, on the tray thread); a single click does nothing at all.
TEST_F(TrayWindowsTest, DoubleClickRunsTheActivateHandlerOnceAndASingleClickNothing) {
  struct Case {
    const char* name;
    bool olderForm;
    std::vector<UINT> events;
    int activations;
  };
  const std::vector<Case> cases = {
      {"double-click",
       false,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT},
       1},
      {"single click", false, {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT}, 0},
      {"two double-clicks",
       false,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT,
        WM_LBUTTONDOWN, WM_LBUTTONUP, NIN_SELECT, WM_LBUTTONDBLCLK, WM_LBUTTONUP, NIN_SELECT},
       2},
      {"double-click, older form",
       true,
       {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP},
       1},
      {"single click, older form", true, {WM_LBUTTONDOWN, WM_LBUTTONUP}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    std::atomic<int> activations{0};
    std::atomic<DWORD> handlerThread{0};
    TrayThread t(createTray, [&](Tray& tray) {
      setUpWithMenu(tray, probe.menu);
      ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
      tray.setActivateHandler([&] {
        handlerThread = ::GetCurrentThreadId();
        ++activations;
      });
    });
    ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
    if (c.olderForm) win::useOlderEventForm(t.tray());
    HWND window = handles(t).window;
    const DWORD trayThread = trayThreadId(t);
    for (UINT event : c.events) {
      c.olderForm ? postOlderIconEvent(window, event) : postIconEvent(window, event);
    }
    ASSERT_TRUE(probe.drain(window));
    EXPECT_EQ(activations.load(), c.activations);
    if (c.activations > 0) {
      EXPECT_EQ(handlerThread.load(), trayThread);
    }
    HWND popup = visiblePopup(trayThread);
    EXPECT_EQ(popup, nullptr) << "a left click opened the menu";
    if (popup != nullptr) postKey(window, VK_ESCAPE);
    t.stop();
  }
}

// The balloon as passed to the shell: the notification's title and text (cut to the fields
// without splitting a character), the program's icon, and the icon's own tooltip and image kept.
TEST_F(TrayWindowsTest, NotifyPassesTheBalloonToTheShellAndCallsOnShownOnTheTrayThread) {
  const std::string bird = "\xf0\x9f\x90\xa6";  // U+1F426: two UTF-16 units
  struct Case {
    const char* name;
    std::string title;
    std::string text;
    std::wstring wantTitle;
    std::wstring wantText;
  };
  const std::vector<Case> cases = {
      {"plain", "Kestrelbay 1.0.3 is ready to install", "Click to install it now.",
       L"Kestrelbay 1.0.3 is ready to install", L"Click to install it now."},
      {"non-ASCII", "Kestrelbay \xc3\xa9t\xc3\xa9 " + bird, "\xe6\x97\xa5",
       L"Kestrelbay \u00e9t\u00e9 \U0001F426", L"\u65e5"},
      {"too long: cut to the fields", std::string(100, 't'), std::string(300, 'x'),
       std::wstring(63, L't'), std::wstring(255, L'x')},
      {"a character across the end of the fields is left out", std::string(62, 't') + bird,
       std::string(254, 'x') + bird, std::wstring(62, L't'), std::wstring(254, L'x')},
      {"a character just inside the fields stays", std::string(61, 't') + bird,
       std::string(253, 'x') + bird, std::wstring(61, L't') + L"\U0001F426",
       std::wstring(253, L'x') + L"\U0001F426"},
      {"invalid UTF-8 and NUL", std::string("bad \xff", 5), std::string("cut\0here", 8),
       L"bad \ufffd", L"cut"},
  };
  Probe probe;
  TrayThread t(win::createRecordingTray, [&](Tray& tray) {
    setUpWithMenu(tray, probe.menu);
    ASSERT_TRUE(tray.setTooltip("Kestrelbay running on port 4280").ok());
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = handles(t).window;
  const DWORD trayThread = trayThreadId(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationCalls calls;
    std::thread other([&] { t.tray().notify(calls.make(c.title, c.text)); });  // any thread
    other.join();
    ASSERT_TRUE(waitFor([&] { return calls.shown.load() == 1; })) << "onShown was not called";
    EXPECT_EQ(calls.shownThread.load(), trayThread);
    std::optional<NOTIFYICONDATAW> data = win::lastBalloon(t.tray());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->hWnd, window);
    EXPECT_EQ(data->uID, 1u);
    EXPECT_EQ(data->uFlags & NIF_INFO, UINT(NIF_INFO));
    EXPECT_EQ(std::wstring(data->szInfoTitle), c.wantTitle);
    EXPECT_EQ(std::wstring(data->szInfo), c.wantText);
    const DWORD flags = data->dwInfoFlags;
    EXPECT_EQ(flags & ~DWORD(NIIF_LARGE_ICON), DWORD(NIIF_USER));
    ASSERT_NE(data->hBalloonIcon, nullptr);
    // The large flag goes with a large image only (this test program has no icon resource, so
    // the balloon carries the tray's own image).
    EXPECT_EQ(win::iconWidth(data->hBalloonIcon),
              ::GetSystemMetrics((flags & NIIF_LARGE_ICON) ? SM_CXICON : SM_CXSMICON));
    // The icon's tooltip, image and messages go along unchanged.
    EXPECT_EQ(data->uFlags & (NIF_TIP | NIF_SHOWTIP | NIF_ICON | NIF_MESSAGE),
              UINT(NIF_TIP | NIF_SHOWTIP | NIF_ICON | NIF_MESSAGE));
    EXPECT_EQ(std::wstring(data->szTip), L"Kestrelbay running on port 4280");
    EXPECT_NE(data->hIcon, nullptr);
    EXPECT_EQ(data->uCallbackMessage, win::kTrayCallbackMessage);
    ASSERT_TRUE(probe.drain(window));
    EXPECT_EQ(calls.shown.load(), 1);
    EXPECT_EQ(calls.clicked.load(), 0);
  }
  t.stop();
}

// A click on the balloon runs the handler of the notification shown last, once, on the tray
// thread; the one it replaced never runs.
TEST_F(TrayWindowsTest, BalloonClickRunsTheLastNotificationsHandlerOnce) {
  Probe probe;
  TrayThread t(win::createRecordingTray, [&](Tray& tray) {
    setUpWithMenu(tray, probe.menu);
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = handles(t).window;
  const DWORD trayThread = trayThreadId(t);

  postIconEvent(window, NIN_BALLOONUSERCLICK);  // before any balloon: nothing to run
  NotificationCalls first;
  NotificationCalls second;
  t.tray().notify(first.make("Kestrelbay 1.0.2 is ready to install", ""));
  ASSERT_TRUE(waitFor([&] { return first.shown.load() == 1; }));
  t.tray().notify(second.make("Kestrelbay 1.0.3 is ready to install", ""));
  ASSERT_TRUE(waitFor([&] { return second.shown.load() == 1; }));
  EXPECT_EQ(std::wstring(win::lastBalloon(t.tray())->szInfoTitle),
            L"Kestrelbay 1.0.3 is ready to install");

  postIconEvent(window, NIN_BALLOONUSERCLICK);
  postIconEvent(window, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(probe.drain(window));
  EXPECT_EQ(second.clicked.load(), 1);
  EXPECT_EQ(second.clickedThread.load(), trayThread);
  EXPECT_EQ(first.clicked.load(), 0);
  t.stop();
}

// Nothing is shown and no handler runs where there is no icon: before show(), and once the tray
// is destroyed, also for a notification that was on its way to the tray thread.
TEST_F(TrayWindowsTest, NotifyShowsNothingWithoutAnIconOrAfterDestroy) {
  {
    Probe probe;
    TrayThread t(win::createRecordingTray, [&](Tray& tray) { setUpWithMenu(tray, probe.menu); });
    ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
    NotificationCalls calls;
    t.tray().notify(calls.make("Kestrelbay 1.0.3 is ready to install", ""));
    ASSERT_TRUE(probe.drain(handles(t).window));
    EXPECT_FALSE(win::lastBalloon(t.tray()).has_value()) << "a balloon without an icon";
    EXPECT_EQ(calls.shown.load(), 0);
    t.stop();
  }
  // run() held: the first notification waits in the queue while destroy() comes.
  TrayThread t(
      win::createRecordingTray,
      [](Tray& tray) {
        ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
        ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
      },
      /*holdRun=*/true);
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  NotificationCalls queued;
  NotificationCalls later;
  t.tray().notify(queued.make("queued", ""));
  t.tray().destroy();
  t.tray().notify(later.make("later", ""));
  t.release();
  EXPECT_TRUE(t.runReturnedOk());
  EXPECT_FALSE(win::lastBalloon(t.tray()).has_value()) << "a balloon after destroy()";
  EXPECT_EQ(queued.shown.load() + later.shown.load(), 0);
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
