// The Win32 tray read back through the real window and HMENU. Needs a display (under Wine: an X
// display), since the tray is a real top-level window with a notification-area icon.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tray.h"
#include "platform_windows/tray_windows_internal.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// Polls a condition until it holds or the time limit has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A 4 x 4 teal RGBA PNG, enough for CreateIconFromResourceEx.
std::vector<std::uint8_t> tinyPng() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
          0x52, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x08, 0x06, 0x00, 0x00, 0x00, 0xa9,
          0xf1, 0x9e, 0x7e, 0x00, 0x00, 0x00, 0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x10,
          0x69, 0x6b, 0xf8, 0x8f, 0x8c, 0x19, 0x48, 0x17, 0x00, 0x00, 0x5f, 0xc8, 0x21, 0x91, 0x4b,
          0xfb, 0xe8, 0xdc, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

// A tray made, set up and run on its own thread, as the program does on its main thread.
class TrayThread {
 public:
  // `setup` runs on the tray thread before run(); `holdRun` delays run() until release().
  explicit TrayThread(std::function<void(Tray&)> setup = {}, bool holdRun = false) {
    std::future<void> hold = go_.get_future();
    thread_ = std::thread([this, setup = std::move(setup), holdRun, hold = std::move(hold)] {
      trayThreadId_ = ::GetCurrentThreadId();
      auto made = createTray();
      if (!made) {
        createError_ = made.message();
        ready_.set_value();
        return;
      }
      tray_ = std::move(*made);
      if (setup) setup(*tray_);
      ready_.set_value();
      if (holdRun) hold.wait();
      Status result = tray_->run();
      runResult_.set_value(result.ok() ? std::string() : result.message());
      // run() returned: the window is gone. The test reads state before stop() joins.
      finish_.get_future().wait();
      tray_.reset();
    });
    ready_.get_future().wait();
  }
  ~TrayThread() { stop(); }

  Tray& tray() { return *tray_; }
  bool made() const { return tray_ != nullptr; }
  const std::string& createError() const { return createError_; }
  DWORD threadId() const { return trayThreadId_; }
  win::TrayHandles handles() const { return win::trayHandles(*tray_); }
  void release() { go_.set_value(); }

  // True when run() returned success within the limit.
  bool runReturnedOk() {
    if (!runFuture_.valid()) runFuture_ = runResult_.get_future();
    if (runFuture_.wait_for(kLimit) != std::future_status::ready) return false;
    runMessage_ = runFuture_.get();
    return runMessage_.empty();
  }
  bool runStillGoing() {
    if (!runFuture_.valid()) runFuture_ = runResult_.get_future();
    return runFuture_.wait_for(0s) == std::future_status::timeout;
  }

  void stop() {
    if (!thread_.joinable()) return;
    if (tray_) tray_->destroy();
    finish_.set_value();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::promise<void> ready_;
  std::promise<void> go_;
  std::promise<std::string> runResult_;
  std::future<std::string> runFuture_;
  std::promise<void> finish_;
  std::unique_ptr<Tray> tray_;
  std::string createError_;
  std::string runMessage_;
  std::atomic<DWORD> trayThreadId_{0};
};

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

// Every test here needs a display: under Wine, an X display (DISPLAY) with Wine's shell tray.
using TrayWindowsTest = ::testing::Test;

TEST_F(TrayWindowsTest, MenuShowsTheModelAndFollowsChangesFromOtherThreads) {
  auto menu = std::make_shared<Menu>();
  auto status = menu->add(MenuItemKind::normal, "Kestrelbay stopped");
  status->setDisabled(true);  // set before the menu is attached
  menu->add(MenuItemKind::separator);
  auto login = menu->add(MenuItemKind::checkbox, "Launch Kestrelbay at login");
  login->setChecked(true);
  auto browser = menu->add(MenuItemKind::checkbox, "Open Kestrelbay in Browser at Launch");
  auto update = menu->add(MenuItemKind::normal, "Check for Updates");
  auto plain = menu->add(MenuItemKind::normal, "Photos & videos");
  plain->setChecked(true);  // a check mark shows on checkbox entries only

  TrayThread t([&](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.setTooltip("Kestrelbay").ok());
    ASSERT_TRUE(tray.attachMenu(menu).ok());
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HMENU real = t.handles().menu;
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

  // Changes from two other threads at once, each many times; the last values must show.
  std::thread a([&] {
    for (int i = 0; i < 200; ++i) status->setLabel("Kestrelbay starting... " + std::to_string(i));
    status->setLabel("Kestrelbay running on port 4280");
    status->setDisabled(false);
    login->setChecked(false);
  });
  std::thread b([&] {
    for (int i = 0; i < 200; ++i) browser->setChecked(i % 2 == 0);
    browser->setChecked(true);
    update->setLabel("Install Kestrelbay 2.0.0 \xc3\xa9\xe6\x97\xa5");  // non-ASCII
    update->setDisabled(true);
  });
  a.join();
  b.join();
  EXPECT_TRUE(waitUntil([&] {
    RealEntry s = readEntry(real, 0), l = readEntry(real, 2), br = readEntry(real, 3),
              u = readEntry(real, 4);
    return s.label == "Kestrelbay running on port 4280" && !s.disabled() && !l.checked() &&
           br.checked() && u.label == "Install Kestrelbay 2.0.0 \xc3\xa9\xe6\x97\xa5" &&
           u.disabled();
  })) << "menu shows: "
      << readEntry(real, 0).label << " / " << readEntry(real, 4).label;

  // An empty label stays an (empty) entry; it does not turn into a separator.
  status->setLabel("");
  EXPECT_TRUE(waitUntil([&] { return readEntry(real, 0).label.empty(); }));
  EXPECT_FALSE(readEntry(real, 0).separator());
  status->setLabel("Kestrelbay stopped");
  EXPECT_TRUE(waitUntil([&] { return readEntry(real, 0).label == "Kestrelbay stopped"; }));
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
  TrayThread t([&](Tray& tray) { ASSERT_TRUE(tray.attachMenu(menu).ok()); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = t.handles().window;

  // Commands arrive in order: once "On" has run, "Off" and the separator were handled.
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 0, 0);
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 1, 0);
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 2, 0);
  ASSERT_TRUE(waitUntil([&] { return clicks.load() == 1; }));
  EXPECT_EQ(disabledClicks.load(), 0);
  EXPECT_EQ(clickThread.load(), t.threadId());
  // A check mark changes only when a handler sets it.
  EXPECT_FALSE(readEntry(t.handles().menu, 2).checked());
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
  TrayThread t([&](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.attachMenu(menu).ok());
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = t.handles().window;
  HMENU real = t.handles().menu;

  auto findPopup = [&]() -> HWND {
    HWND popup = nullptr;
    ::EnumThreadWindows(
        t.threadId(),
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
  };
  auto openPopup = [&]() -> HWND {
    HWND popup = nullptr;
    waitUntil([&] { return (popup = findPopup()) != nullptr; });
    return popup;
  };

  // A left click does nothing: once a command posted after it has run, no menu is open.
  for (UINT event : {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(NIN_SELECT)}) {
    ::PostMessageW(window, win::kTrayCallbackMessage, MAKEWPARAM(40, 40), MAKELPARAM(event, 1));
  }
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 3, 0);
  ASSERT_TRUE(waitUntil([&] { return probed.load(); }));
  EXPECT_EQ(findPopup(), nullptr) << "a left click opened the menu";
  // The right click (version 4 form: WM_CONTEXTMENU with the anchor in wParam).
  ::PostMessageW(window, win::kTrayCallbackMessage, MAKEWPARAM(40, 40),
                 MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND popup = openPopup();
  ASSERT_NE(popup, nullptr) << "the menu did not open";

  first->setLabel("Install Kestrelbay 2.0.0");
  EXPECT_TRUE(waitUntil([&] { return readEntry(real, 0).label == "Install Kestrelbay 2.0.0"; }))
      << "the open menu did not follow the change";

  // Down selects the first entry, Return chooses it.
  ::PostMessageW(window, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(window, WM_KEYUP, VK_DOWN, 0xC0000001);
  ::PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
  ::PostMessageW(window, WM_KEYUP, VK_RETURN, 0xC0000001);
  EXPECT_TRUE(waitUntil([&] { return clickThread.load() != 0; })) << "no entry was chosen";
  EXPECT_EQ(clickThread.load(), t.threadId());
  EXPECT_TRUE(waitUntil([&] { return !::IsWindowVisible(popup); }));

  // From the keyboard (Enter or the space bar on the icon); Escape closes it, choosing nothing.
  clickThread = 0;
  probed = false;
  ::PostMessageW(window, win::kTrayCallbackMessage, MAKEWPARAM(40, 40),
                 MAKELPARAM(NIN_KEYSELECT, 1));
  popup = openPopup();
  ASSERT_NE(popup, nullptr) << "the menu did not open from the keyboard";
  ::PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
  ::PostMessageW(window, WM_KEYUP, VK_ESCAPE, 0xC0000001);
  EXPECT_TRUE(waitUntil([&] { return findPopup() == nullptr; }));
  ::PostMessageW(window, WM_COMMAND, win::kFirstMenuCommand + 3, 0);
  ASSERT_TRUE(waitUntil([&] { return probed.load(); }));
  EXPECT_EQ(clickThread.load(), 0u);

  t.stop();
  EXPECT_TRUE(t.runReturnedOk());
}

TEST_F(TrayWindowsTest, DestroyFromAnotherThreadRemovesTheIconAtOnceAndEndsRun) {
  TrayThread t([](Tray& tray) {
    ASSERT_TRUE(tray.setIcon(tinyPng()).ok());
    ASSERT_TRUE(tray.setTooltip("Kestrelbay").ok());
    ASSERT_TRUE(tray.show().ok()) << "the shell refused the icon";
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof(probe);
  probe.hWnd = t.handles().window;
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

TEST_F(TrayWindowsTest, DestroyBeforeRunMakesRunReturn) {
  TrayThread t([](Tray& tray) { ASSERT_TRUE(tray.setIcon(tinyPng()).ok()); }, /*holdRun=*/true);
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  t.tray().destroy();
  t.tray().destroy();
  t.release();
  EXPECT_TRUE(t.runReturnedOk());
}

TEST_F(TrayWindowsTest, CloseRequestEndsRunLikeDestroy) {
  TrayThread t([](Tray& tray) { (void)tray.show(); });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = ::FindWindowW(win::kTrayWindowClass, nullptr);
  ASSERT_NE(window, nullptr) << "no window of the class KestrelbayTrayWindow";
  EXPECT_EQ(window, t.handles().window);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(t.runReturnedOk());
  EXPECT_FALSE(::IsWindow(window));
}

TEST_F(TrayWindowsTest, SessionEndRunsTheHandlerOnTheTrayThreadThenEndsRun) {
  std::atomic<int> calls{0};
  std::atomic<DWORD> handlerThread{0};
  TrayThread t([&](Tray& tray) {
    tray.setSessionEndHandler([&] {
      handlerThread = ::GetCurrentThreadId();
      ++calls;
    });
  });
  ASSERT_TRUE(t.made()) << t.createError() << " (is there a display?)";
  HWND window = t.handles().window;
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
  // A session end that was cancelled changes nothing.
  ::SendMessageW(window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(t.runStillGoing());
  // The handler has finished when the system's message returns.
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(handlerThread.load(), t.threadId());
  EXPECT_TRUE(t.runReturnedOk());
}

TEST_F(TrayWindowsTest, BadIconAndMenuInputGiveErrors) {
  TrayThread t([](Tray& tray) {
    EXPECT_FALSE(tray.setIcon({}).ok());
    EXPECT_FALSE(tray.setIcon({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}).ok());
    std::vector<std::uint8_t> cut = tinyPng();
    cut.resize(30);  // a PNG signature with a broken image behind it
    EXPECT_FALSE(tray.setIcon(cut).ok());
    EXPECT_TRUE(tray.setIcon(tinyPng()).ok());
    EXPECT_FALSE(tray.attachMenu(nullptr).ok());
    // A tooltip longer than the shell's 127 characters is cut, not refused.
    EXPECT_TRUE(tray.setTooltip(std::string(300, 'x')).ok());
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
