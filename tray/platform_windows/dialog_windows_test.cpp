// The fatal-error dialog, found on the screen and dismissed like a user would. Needs a display.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "platform/desktop.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {
namespace {

using namespace std::chrono_literals;

// Carries the search from findDialog into the EnumThreadWindows callback, which can't capture and
// gets only an LPARAM. The callback compares against title and writes found, which stays null when
// nothing matches.
struct DialogSearch {
  const wchar_t* title;
  DWORD thread;
  HWND found = nullptr;
};

// The visible message box with that caption, shown by that thread.
HWND findDialog(const wchar_t* title, DWORD thread) {
  DialogSearch search{title, thread};
  ::EnumThreadWindows(
      thread,
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<DialogSearch*>(p);
        wchar_t cls[16] = {}, text[128] = {};
        ::GetClassNameW(w, cls, 16);
        ::GetWindowTextW(w, text, 128);
        // #32770 is the system's window class for dialogs, message boxes included. The visibility
        // check passes over a box that exists but isn't on the screen yet, so a polling caller
        // tries again.
        if (std::wstring_view(cls) == L"#32770" && std::wstring_view(text) == s->title &&
            ::IsWindowVisible(w)) {
          s->found = w;
          // FALSE ends the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// All text of the dialog's static controls, one after another.
std::wstring staticTexts(HWND dialog) {
  std::wstring all;
  for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    wchar_t cls[16] = {}, text[512] = {};
    ::GetClassNameW(child, cls, 16);
    if (std::wstring_view(cls) == L"Static" && ::GetWindowTextW(child, text, 512) > 0) {
      all += text;
    }
  }
  return all;
}

// Compares handles, not pixels: the system's stock icons are shared, so loading IDI_ERROR here
// gives the handle the message box uses. A shared icon must not be destroyed.
bool showsErrorIcon(HWND dialog) {
  HICON error = ::LoadIconW(nullptr, IDI_ERROR);
  for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0)) == error) return true;
  }
  return false;
}

TEST(DialogWindowsTest, ShowsTitleAndMessageAndReturnsWhenDismissed) {
  const std::string title = "Kestrelbay could not start";
  // The bytes C3 A9 are é in UTF-8; the dialog must show them as the single character U+00E9.
  const std::string message = "node-runtime.exe: not found in C:\\Caf\xc3\xa9\\runtime";
  std::promise<DWORD> thread;
  std::future<DWORD> threadId = thread.get_future();
  auto done = std::async(std::launch::async, [&] {
    // Published before the call, because showFatalError blocks until the dialog is dismissed.
    thread.set_value(::GetCurrentThreadId());
    showFatalError(title, message);
  });
  const DWORD dialogThread = threadId.get();

  HWND dialog = nullptr;
  test::waitFor([&] {
    dialog = findDialog(L"Kestrelbay could not start", dialogThread);
    return dialog != nullptr;
  });
  ASSERT_NE(dialog, nullptr) << "no dialog appeared (is there a display?)";
  EXPECT_EQ(staticTexts(dialog), L"node-runtime.exe: not found in C:\\Caf\u00e9\\runtime");
  EXPECT_EQ(::GetWindow(dialog, GW_OWNER), nullptr);
  EXPECT_TRUE(showsErrorIcon(dialog));
  EXPECT_NE(::GetDlgItem(dialog, IDOK), nullptr);
  EXPECT_EQ(::GetDlgItem(dialog, IDCANCEL), nullptr);  // OK only
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "returned before dismissal";

  ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(DialogWindowsTest, TextWithNulShowsNothing) {
  // The explicit lengths (3 + 1 + 4 = 8 and 3 + 1 + 7 = 11) keep the NUL and what follows it;
  // without them the string would end at the NUL.
  for (const auto& [title, message] :
       {std::pair{std::string("Kestrelbay"), std::string("bad\0text", 8)},
        std::pair{std::string("Kes\0trelbay", 11), std::string("text")}}) {
    // Atomic because the worker writes it while this thread may read it.
    std::atomic<DWORD> thread{0};
    auto done = std::async(std::launch::async, [&] {
      thread = ::GetCurrentThreadId();
      showFatalError(title, message);
    });
    if (done.wait_for(10s) != std::future_status::ready) {
      // The dialog still has to be dismissed: the future from std::async waits for its task when
      // destroyed, so an open dialog would hang the test here.
      ADD_FAILURE() << "a dialog was shown";
      ::EnumThreadWindows(
          thread.load(),
          [](HWND w, LPARAM) -> BOOL { return ::PostMessageW(w, WM_COMMAND, IDOK, 0); }, 0);
    }
  }
}

}  // namespace
}  // namespace kb::platform
