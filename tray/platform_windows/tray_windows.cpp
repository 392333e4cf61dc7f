// The notification-area icon: a Shell_NotifyIconW icon (NOTIFYICON_VERSION_4) owned by a hidden
// top-level window of the tray thread, with a popup menu built from the platform Menu model.
//
// Threads: the window, the HMENU and every menu call belong to the tray thread. Menu changes
// made on other threads reach it as a posted kSyncMessage; destroy() posts kDestroyMessage;
// notify() leaves the notification in pending_ and posts kNotifyMessage.
// Shell_NotifyIconW calls (add, modify, delete) run under mu_ on whichever thread asks, so that
// destroy() can remove the icon at once and no later call brings it back.
#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tray.h"
#include "platform_windows/tray_windows_internal.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {
namespace {

using win::kFirstMenuCommand;
using win::kTrayCallbackMessage;
using win::kTrayWindowClass;
using win::ScopedIcon;
using win::ScopedMenu;

constexpr UINT kIconId = 1;
constexpr UINT kSyncMessage = WM_APP + 2;     // the menu model changed
constexpr UINT kDestroyMessage = WM_APP + 3;  // destroy() was called
constexpr UINT kNotifyMessage = WM_APP + 4;   // notify() left a notification in pending_
constexpr WORD kAppIconResource = 1;          // the executable's application icon

// UTF-8 to UTF-16 for display: invalid sequences become U+FFFD instead of failing.
std::wstring displayText(const std::string& text) {
  std::wstring out = win::wideLenient(text);
  // A NUL would end the text early in every Win32 call below.
  out.resize(std::min(out.find(L'\0'), out.size()));
  return out;
}

// The text cut to fit a NUL-terminated field of `capacity` characters, without splitting a
// surrogate pair.
std::wstring fitted(std::wstring text, std::size_t capacity) {
  if (text.size() > capacity - 1) {
    text.resize(capacity - 1);
    if (!text.empty() && IS_HIGH_SURROGATE(text.back())) text.pop_back();
  }
  return text;
}

template <std::size_t N>
void copyInto(wchar_t (&field)[N], const std::wstring& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  text.copy(field, n);
  field[n] = L'\0';
}

// A menu label shows "&" as itself (Win32 would take it as the mnemonic marker).
std::wstring menuLabel(const std::string& label) {
  std::wstring text = displayText(label);
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

// ---- Functions looked up at run time, so that the program still starts on systems (and in
// processes without the common-controls 6 manifest) that lack them ----

template <class Fn>
Fn lookUp(const wchar_t* module, const char* name) {
  HMODULE h = ::GetModuleHandleW(module);
  if (h == nullptr) h = ::LoadLibraryW(module);
  if (h == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(h, name)));
}

UINT windowDpi(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = lookUp<GetDpiForWindowFn>(L"user32.dll", "GetDpiForWindow");
  if (getDpiForWindow != nullptr) {
    if (UINT dpi = getDpiForWindow(window); dpi != 0) return dpi;
  }
  const win::ScopedScreenDc screen(::GetDC(nullptr));
  const int dpi = screen ? ::GetDeviceCaps(screen.get(), LOGPIXELSX) : 0;
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The side of an icon of the metric (SM_CXSMICON, SM_CXICON), in pixels, at the DPI; `base` is
// its side at 96 DPI.
int iconSize(int metric, int base, UINT dpi) {
  using GetSystemMetricsForDpiFn = int(WINAPI*)(int, UINT);
  static const auto metricsForDpi =
      lookUp<GetSystemMetricsForDpiFn>(L"user32.dll", "GetSystemMetricsForDpi");
  if (metricsForDpi != nullptr) {
    if (int size = metricsForDpi(metric, dpi); size > 0) return size;
  }
  return ::MulDiv(base, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The side of a notification-area icon.
int smallIconSize(UINT dpi) { return iconSize(SM_CXSMICON, 16, dpi); }
// The side of the large icon of a balloon.
int largeIconSize(UINT dpi) { return iconSize(SM_CXICON, 32, dpi); }

// The executable's application icon at exactly `size` pixels (scaled down from a larger image
// when it has no image of that size), or none when the executable has no such icon.
ScopedIcon applicationIcon(int size) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (::FindResourceW(instance, MAKEINTRESOURCEW(kAppIconResource), RT_GROUP_ICON) == nullptr) {
    return ScopedIcon();
  }
  using LoadIconWithScaleDownFn = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
  static const auto scaleDown =
      lookUp<LoadIconWithScaleDownFn>(L"comctl32.dll", "LoadIconWithScaleDown");
  ScopedIcon icon;
  if (scaleDown != nullptr &&
      SUCCEEDED(scaleDown(instance, MAKEINTRESOURCEW(kAppIconResource), size, size, icon.put()))) {
    return icon;
  }
  icon.reset(static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kAppIconResource),
                                             IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
  return icon;
}

}  // namespace

struct WindowsTray::ListenerTarget {
  explicit ListenerTarget(HWND w) : window(w) {}
  const HWND window;
  std::atomic<bool> alive{true};        // false once the window is being destroyed
  std::atomic<bool> syncPosted{false};  // a kSyncMessage is on its way
  void notify() {
    if (alive.load() && !syncPosted.exchange(true)) {
      if (!::PostMessageW(window, kSyncMessage, 0, 0)) syncPosted.store(false);
    }
  }
};

namespace {

using ShownEntry = WindowsTray::ShownEntry;

ShownEntry currentEntry(const MenuItem& item) {
  return {menuLabel(item.label()), item.kind() == MenuItemKind::checkbox && item.checked(),
          item.disabled()};
}

UINT entryState(const ShownEntry& entry) {
  return (entry.checked ? MFS_CHECKED : MFS_UNCHECKED) |
         (entry.disabled ? MFS_DISABLED : MFS_ENABLED);
}

void registerWindowClass(WNDPROC proc) {
  static std::once_flag once;
  std::call_once(once, [proc] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayWindowClass;
    ::RegisterClassExW(&wc);
  });
}

}  // namespace

Status WindowsTray::create() {
  registerWindowClass(&windowProc);
  thread_ = ::GetCurrentThreadId();
  // A top-level window (not message-only) receives the broadcasts TaskbarCreated,
  // WM_QUERYENDSESSION and WM_ENDSESSION. WS_POPUP without WS_VISIBLE: never shown.
  window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, L"Kestrelbay", WS_POPUP, 0, 0, 0,
                              0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return win::windowsError("cannot create the tray window");
  // Until this is set, the window's messages go to DefWindowProcW.
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  listenerTarget_ = std::make_shared<ListenerTarget>(window_);
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A program running elevated still hears that the shell restarted.
  if (taskbarCreated_ != 0) {
    ::ChangeWindowMessageFilterEx(window_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  }
  return Status::Ok();
}

WindowsTray::~WindowsTray() {
  if (menu_) menu_->setChangeListener({});
  {
    std::lock_guard lock(mu_);
    removeIconLocked();
  }
  if (listenerTarget_) listenerTarget_->alive.store(false);
  if (window_ != nullptr && !windowGone_) {
    // Messages that still arrive go to DefWindowProcW, never to this object.
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    if (onTrayThread()) {
      ::DestroyWindow(window_);
    } else {
      ::PostMessageW(window_, WM_CLOSE, 0, 0);  // destroyed by its own thread's loop, if any
    }
  }
}

NOTIFYICONDATAW WindowsTray::iconData(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = shownIcon_;
  copyInto(data.szTip, tooltip_);
  return data;
}

void WindowsTray::removeIconLocked() {
  destroyed_ = true;
  if (iconAdded_) {
    NOTIFYICONDATAW data = iconData(0);
    shell_(NIM_DELETE, &data);
    iconAdded_ = false;
  }
}

bool WindowsTray::addIconLocked() {
  UINT flags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  if (shownIcon_ != nullptr) flags |= NIF_ICON;
  NOTIFYICONDATAW data = iconData(flags);
  if (!shell_(NIM_ADD, &data)) {
    // Already there (the shell announces TaskbarCreated after a DPI change too): update it.
    if (!shell_(NIM_MODIFY, &data)) return false;
    iconAdded_ = true;
    return true;
  }
  iconAdded_ = true;
  NOTIFYICONDATAW version = iconData(0);
  version.uVersion = NOTIFYICON_VERSION_4;
  version4_.store(shell_(NIM_SETVERSION, &version) != FALSE);
  return true;
}

void WindowsTray::modifyIconLocked(UINT flags) {
  if (!iconAdded_ || destroyed_) return;
  // Every change repeats the tooltip: version 4 hides the standard tooltip of a change
  // without NIF_SHOWTIP.
  NOTIFYICONDATAW data = iconData(flags | NIF_TIP | NIF_SHOWTIP);
  shell_(NIM_MODIFY, &data);
}

Status WindowsTray::setIcon(const std::vector<std::uint8_t>& png) {
  if (Status checked = checkPngImage(png); !checked) return checked;
  if (png.size() > static_cast<std::size_t>(INT_MAX)) return Status::Error("tray icon: too large");
  const int size = smallIconSize(windowDpi(window_));
  // CreateIconFromResourceEx takes PNG data as it takes a DIB. It does not write to the buffer.
  ScopedIcon icon(::CreateIconFromResourceEx(const_cast<PBYTE>(png.data()),
                                             static_cast<DWORD>(png.size()), TRUE, 0x00030000, size,
                                             size, LR_DEFAULTCOLOR));
  if (!icon) return win::windowsError("tray icon: cannot decode the PNG image");
  ScopedIcon replaced = std::exchange(pngIcon_, std::move(icon));
  reloadIcon();
  return Status::Ok();  // `replaced` is destroyed only now that it is no longer shown
}

// Shows the application icon of the executable at the display's scale when there is one (sharp
// at every scale factor), else the PNG image.
void WindowsTray::reloadIcon() {
  if (!pngIcon_) return;  // no icon was set yet
  ScopedIcon fresh = applicationIcon(smallIconSize(windowDpi(window_)));
  {
    std::lock_guard lock(mu_);
    shownIcon_ = fresh ? fresh.get() : pngIcon_.get();
    modifyIconLocked(NIF_ICON);
  }
  appIcon_ = std::move(fresh);  // the one replaced is no longer shown: destroy it now
  balloonIcon_.reset();         // loaded again at the new size by the next balloon
}

HICON WindowsTray::balloonIcon(bool& large) {
  if (!balloonIcon_) balloonIcon_ = applicationIcon(largeIconSize(windowDpi(window_)));
  large = static_cast<bool>(balloonIcon_);
  return balloonIcon_ ? balloonIcon_.get() : pngIcon_.get();
}

Status WindowsTray::setTooltip(const std::string& text) {
  std::wstring tip = fitted(displayText(text), std::size(NOTIFYICONDATAW{}.szTip));
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tip);
  modifyIconLocked(NIF_TIP | NIF_SHOWTIP);
  return Status::Ok();
}

Status WindowsTray::attachMenu(std::shared_ptr<Menu> menu) {
  if (!onTrayThread()) return Status::Error("attachMenu must run on the tray thread");
  if (!menu) return Status::Error("attachMenu: no menu");
  ScopedMenu popup(::CreatePopupMenu());
  if (!popup) return win::windowsError("cannot create the tray menu");
  if (menu_) menu_->setChangeListener({});
  menu_ = std::move(menu);
  // Listen first, build second: a change made meanwhile is applied again, never lost.
  menu_->setChangeListener([target = listenerTarget_] { target->notify(); });
  const auto& items = menu_->items();
  shownEntries_.assign(items.size(), ShownEntry{});
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = *items[i];
    ShownEntry& entry = shownEntries_[i];
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    info.wID = kFirstMenuCommand + static_cast<UINT>(i);
    if (item.kind() == MenuItemKind::separator) {
      info.fType = MFT_SEPARATOR;
    } else {
      entry = currentEntry(item);
      info.fMask |= MIIM_STRING;
      info.fType = MFT_STRING;
      info.fState = entryState(entry);
      info.dwTypeData = entry.label.data();
    }
    if (!::InsertMenuItemW(popup.get(), static_cast<UINT>(i), TRUE, &info)) {
      Status error = win::windowsError("cannot build the tray menu");
      menu_->setChangeListener({});
      menu_.reset();
      shownEntries_.clear();
      return error;  // `popup` destroys the half-built menu
    }
  }
  popup_ = std::move(popup);  // destroys the menu it replaces
  syncMenu();
  return Status::Ok();
}

// Writes the entries' current label, check mark and enabled state into the HMENU.
void WindowsTray::syncMenu() {
  listenerTarget_->syncPosted.store(false);  // before reading, so that a later change posts again
  if (!menu_ || !popup_) return;
  const auto& items = menu_->items();
  bool changed = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = *items[i];
    if (item.kind() == MenuItemKind::separator) continue;
    ShownEntry now = currentEntry(item);
    ShownEntry& was = shownEntries_[i];
    if (now.label == was.label && now.checked == was.checked && now.disabled == was.disabled) {
      continue;
    }
    // The type goes with the text: a string entry whose text went missing counts as a
    // separator until its type is set anew.
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.fType = MFT_STRING;
    info.fState = entryState(now);
    info.dwTypeData = now.label.data();
    if (::SetMenuItemInfoW(popup_.get(), static_cast<UINT>(i), TRUE, &info)) {
      was = std::move(now);
      changed = true;
    }
  }
  if (changed && menuOpen_) refreshOpenMenu();
}

// Repaints the open popup menu so that a change shows while the user looks at it.
void WindowsTray::refreshOpenMenu() {
  ::EnumThreadWindows(
      thread_,
      [](HWND w, LPARAM) -> BOOL {
        wchar_t name[16] = {};
        if (::GetClassNameW(w, name, 16) > 0 && std::wstring_view(name) == L"#32768" &&
            ::IsWindowVisible(w)) {
          ::InvalidateRect(w, nullptr, TRUE);
        }
        return TRUE;
      },
      0);
}

Status WindowsTray::show() {
  std::lock_guard lock(mu_);
  if (destroyed_) return Status::Error("the tray was destroyed");
  wantShown_ = true;
  if (iconAdded_) return Status::Ok();
  // On failure the icon is added when the shell announces itself (TaskbarCreated).
  if (!addIconLocked()) return Status::Error("cannot add the notification-area icon");
  return Status::Ok();
}

Status WindowsTray::run() {
  if (!onTrayThread()) return Status::Error("run must be called on the thread that made the tray");
  if (windowGone_) return Status::Ok();
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return win::windowsError("GetMessageW failed");
    if (got == 0) return Status::Ok();  // WM_QUIT: the window was destroyed
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void WindowsTray::destroy() {
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    removeIconLocked();
  }
  ::PostMessageW(window_, kDestroyMessage, 0, 0);
}

void WindowsTray::setSessionEndHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  sessionEnd_ = std::move(handler);
}

void WindowsTray::setActivateHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  activate_ = std::move(handler);
}

void WindowsTray::notify(TrayNotification notification) {
  PendingNotification pending{
      fitted(displayText(notification.title), std::size(NOTIFYICONDATAW{}.szInfoTitle)),
      fitted(displayText(notification.text), std::size(NOTIFYICONDATAW{}.szInfo)),
      std::move(notification.onShown), std::move(notification.onClicked)};
  bool post;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    post = !pending_.has_value();  // else a kNotifyMessage is on its way and takes this one
    pending_ = std::move(pending);
  }
  if (post) ::PostMessageW(window_, kNotifyMessage, 0, 0);
}

// On the tray thread: shows the notification notify() left as a balloon of the icon.
void WindowsTray::showNotification() {
  bool large = false;
  const HICON icon = balloonIcon(large);
  std::optional<PendingNotification> pending;
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    pending = std::exchange(pending_, std::nullopt);
    if (!pending || destroyed_ || !iconAdded_) return;
    // The icon and tooltip go along unchanged, so that the balloon changes nothing else.
    UINT flags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | NIF_INFO;
    if (shownIcon_ != nullptr) flags |= NIF_ICON;
    NOTIFYICONDATAW data = iconData(flags);
    copyInto(data.szInfoTitle, pending->title);
    copyInto(data.szInfo, pending->text);
    // Not NIIF_RESPECT_QUIET_TIME: the shell would take the balloon and drop it, and the
    // program would count it as shown.
    data.dwInfoFlags = NIIF_USER | (large ? NIIF_LARGE_ICON : 0);
    data.hBalloonIcon = icon;
    shown = shell_(NIM_MODIFY, &data) != FALSE;
  }
  // The balloon shown replaces the one before, and its click handler with it.
  balloonClicked_ = shown ? std::move(pending->onClicked) : nullptr;
  if (shown && pending->onShown) pending->onShown();
}

LRESULT CALLBACK WindowsTray::windowProc(HWND window, UINT message, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wp, lp);
  return self->handle(message, wp, lp);
}

LRESULT WindowsTray::handle(UINT message, WPARAM wp, LPARAM lp) {
  switch (message) {
    case kTrayCallbackMessage:
      onIconEvent(wp, lp);
      return 0;
    case kSyncMessage:
      syncMenu();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == 0 && lp == 0) runCommand(LOWORD(wp));  // from the popup menu
      return 0;
    case kDestroyMessage:
      onDestroyRequest();
      return 0;
    case kNotifyMessage:
      showNotification();
      return 0;
    case WM_CLOSE:
      destroy();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) onSessionEnd();
      return 0;
    case WM_DPICHANGED:
    case WM_DISPLAYCHANGE:
      reloadIcon();
      break;
    case WM_DESTROY:
      onWindowDestroyed();
      return 0;
    default:
      if (message == taskbarCreated_ && taskbarCreated_ != 0) {
        onTaskbarCreated();
        return 0;
      }
      break;
  }
  return ::DefWindowProcW(window_, message, wp, lp);
}

void WindowsTray::onDestroyRequest() {
  if (menuOpen_) {
    ::EndMenu();  // the window goes once TrackPopupMenuEx has returned
  } else if (!windowGone_) {
    ::DestroyWindow(window_);
  }
}

// The session ends (sign-out, shutdown, restart): the system may end the process as soon as the
// message returns, so the handler runs to its end first.
void WindowsTray::onSessionEnd() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = std::exchange(sessionEnd_, nullptr);
  }
  if (handler) handler();
  destroy();
}

void WindowsTray::onWindowDestroyed() {
  windowGone_ = true;
  listenerTarget_->alive.store(false);
  if (menu_) menu_->setChangeListener({});
  std::lock_guard lock(mu_);
  removeIconLocked();
  ::PostQuitMessage(0);
}

// The shell (re)started, or its scale changed: shows the icon again at the new size.
void WindowsTray::onTaskbarCreated() {
  reloadIcon();
  std::lock_guard lock(mu_);
  if (wantShown_ && !destroyed_) {
    iconAdded_ = false;
    addIconLocked();
  }
}

void WindowsTray::onIconEvent(WPARAM wp, LPARAM lp) {
  // Version 4: the event in LOWORD(lParam), the anchor point (icon or cursor) in wParam.
  // Older shells: the mouse message in lParam; the cursor gives the point.
  const bool version4 = version4_.load();
  const UINT event = version4 ? LOWORD(lp) : static_cast<UINT>(lp);
  POINT at{};
  if (version4) {
    at = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
  } else {
    ::GetCursorPos(&at);
  }
  switch (event) {
    case WM_CONTEXTMENU:  // right click, Shift+F10 or the menu key (version 4)
    case NIN_KEYSELECT:   // Enter or the space bar on the focused icon
      openMenu(at.x, at.y);
      break;
    case WM_RBUTTONUP:
      if (!version4) openMenu(at.x, at.y);
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      buttonSeen_ = true;
      lastButtonTick_ = ::GetTickCount();
      break;
    case WM_LBUTTONDBLCLK:
      // The second press of a double-click; the NIN_SELECT after its release is a mouse one
      // too, so it opens no menu.
      buttonSeen_ = true;
      lastButtonTick_ = ::GetTickCount();
      onActivate();
      break;
    case NIN_BALLOONUSERCLICK:
      onBalloonClick();
      break;
    case NIN_SELECT:
      // A left click does nothing. Without a left-button event just before it, the icon was
      // chosen from the keyboard (pointed at and activated with Enter): open the menu.
      if (!buttonSeen_ || ::GetTickCount() - lastButtonTick_ > ::GetDoubleClickTime()) {
        openMenu(at.x, at.y);
      }
      break;
    default:
      break;
  }
}

// A double-click on the icon opens what the program shows (the activate handler).
void WindowsTray::onActivate() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
    handler = activate_;
  }
  if (handler) handler();
}

// A click on the balloon: its handler runs once (the balloon is gone after the click).
void WindowsTray::onBalloonClick() {
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
  }
  std::function<void()> handler = std::exchange(balloonClicked_, nullptr);
  if (handler) handler();
}

void WindowsTray::openMenu(int x, int y) {
  if (menuOpen_ || !popup_) return;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
  }
  syncMenu();
  // Without the foreground the menu would not close when the user clicks elsewhere.
  ::SetForegroundWindow(window_);
  UINT flags = TPM_RIGHTBUTTON | TPM_BOTTOMALIGN;
  flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  menuOpen_ = true;
  // The chosen entry arrives as WM_COMMAND, handled by the loop once the menu has closed.
  ::TrackPopupMenuEx(popup_.get(), flags, x, y, window_, nullptr);
  menuOpen_ = false;
  ::PostMessageW(window_, WM_NULL, 0, 0);  // lets the menu close properly (KB135788)
  bool destroyed;
  {
    std::lock_guard lock(mu_);
    destroyed = destroyed_;
  }
  if (destroyed && !windowGone_) ::DestroyWindow(window_);
}

void WindowsTray::runCommand(UINT id) {
  if (!menu_ || id < kFirstMenuCommand) return;
  {
    std::lock_guard lock(mu_);
    if (destroyed_) return;
  }
  const std::size_t index = id - kFirstMenuCommand;
  const auto& items = menu_->items();
  if (index >= items.size()) return;
  std::shared_ptr<MenuItem> item = items[index];
  if (item->kind() == MenuItemKind::separator || item->disabled()) return;
  std::shared_ptr<Menu> keep = menu_;  // the handler may attach another menu
  item->click();
}

void holdCloseRequests() {}

Result<std::unique_ptr<Tray>> createTray() {
  auto tray = std::make_unique<WindowsTray>();
  if (Status s = tray->create(); !s) return s;
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace kb::platform
