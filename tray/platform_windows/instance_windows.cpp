// The single-instance guard: the named mutex "Local\KestrelbayTray", one per Windows session.
// Requests between starts: a message-only window of the class "KestrelbayTrayInstance", on a
// thread of its own, that takes WM_COPYDATA from windows of this user's processes in this
// session and answers in the message's result.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform_windows/util_windows.h"

namespace kb::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"KestrelbayTrayInstance";
// Marks a WM_COPYDATA as a request of this program.
constexpr ULONG_PTR kRequestTag = 0x4B425452;  // "KBTR"

// The open handle is the guard: the mutex is never waited on or owned.
class MutexGuard final : public InstanceGuard {
 public:
  explicit MutexGuard(win::ScopedHandle mutex) : mutex_(std::move(mutex)) {}

 private:
  win::ScopedHandle mutex_;  // closed by the destructor, which lets a new tray start
};

// The user of the process, as the bytes of its SID; empty when it can't be read.
std::vector<unsigned char> processUserSid(HANDLE process) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
  win::ScopedHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + length);
}

// Whether the window belongs to a process of this process's user in this session.
bool windowOfThisUser(HWND window) {
  if (window == nullptr || !::IsWindow(window)) return false;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return false;
  DWORD theirSession = 0;
  DWORD ourSession = 0;
  if (!::ProcessIdToSessionId(pid, &theirSession) ||
      !::ProcessIdToSessionId(::GetCurrentProcessId(), &ourSession) || theirSession != ourSession) {
    return false;
  }
  win::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::vector<unsigned char> theirs = processUserSid(process.get());
  const std::vector<unsigned char> ours = processUserSid(::GetCurrentProcess());
  return !ours.empty() && theirs == ours;
}

// An answer word travels as the message's result: its bytes in the low bytes, 0 for none.
LRESULT packAnswer(const std::string& answer) {
  static_assert(sizeof(LRESULT) >= kMaxInstanceWord);
  if (!isInstanceWord(answer)) return 0;
  unsigned long long packed = 0;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    packed |= static_cast<unsigned long long>(static_cast<unsigned char>(answer[i])) << (8 * i);
  }
  return static_cast<LRESULT>(packed);
}

std::string unpackAnswer(LRESULT result) {
  std::string answer;
  auto packed = static_cast<unsigned long long>(result);
  for (std::size_t i = 0; i < kMaxInstanceWord && (packed & 0xff) != 0; ++i, packed >>= 8) {
    answer += static_cast<char>(packed & 0xff);
  }
  return answer;
}

class WindowListener final : public InstanceListener {
 public:
  explicit WindowListener(InstanceRequestHandler handler) : handler_(std::move(handler)) {}

  ~WindowListener() override {
    HWND window = nullptr;
    {
      std::lock_guard lock(mu_);
      window = window_;
    }
    if (window != nullptr) ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // Starts the thread and waits until its window exists (or could not be made).
  Status start() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return created_; });
    return createError_;
  }

 private:
  void loop() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowListener::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    ::RegisterClassExW(&wc);  // already registered by an earlier listener: that one is used
    HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    instance, this);
    {
      std::lock_guard lock(mu_);
      window_ = window;
      if (window == nullptr) createError_ = win::windowsError("instance window");
      created_ = true;
    }
    cv_.notify_all();
    if (window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    std::lock_guard lock(mu_);
    window_ = nullptr;
  }

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowListener*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_COPYDATA:
        return self ? self->onRequest(reinterpret_cast<HWND>(wParam),
                                      reinterpret_cast<const COPYDATASTRUCT*>(lParam))
                    : 0;
      case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
  }

  LRESULT onRequest(HWND sender, const COPYDATASTRUCT* data) {
    if (data == nullptr || data->dwData != kRequestTag || data->lpData == nullptr ||
        data->cbData == 0 || data->cbData > kMaxInstanceWord) {
      return 0;
    }
    if (!windowOfThisUser(sender)) return 0;  // another user's request: ignored
    const std::string request(static_cast<const char*>(data->lpData), data->cbData);
    if (!isInstanceWord(request)) return 0;
    return packAnswer(handler_(request));
  }

  const InstanceRequestHandler handler_;
  std::thread thread_;  // owned; joined by the destructor
  std::mutex mu_;
  std::condition_variable cv_;
  bool created_ = false;   // guarded by mu_
  Status createError_;     // guarded by mu_
  HWND window_ = nullptr;  // guarded by mu_; the listener's window while its loop runs
};

}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquireSingleInstance(
    const std::string& /*fallbackDirectory*/) {
  win::ScopedHandle mutex(::CreateMutexW(nullptr, FALSE, L"Local\\KestrelbayTray"));
  const DWORD error = ::GetLastError();
  if (!mutex) return win::windowsError("cannot create the single-instance mutex", error);
  if (error == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    return instanceRunningError();
  }
  return std::unique_ptr<InstanceGuard>(new MutexGuard(std::move(mutex)));
}

Result<std::unique_ptr<InstanceListener>> listenForInstanceRequests(
    const std::string& /*fallbackDirectory*/, InstanceRequestHandler handler) {
  auto listener = std::make_unique<WindowListener>(std::move(handler));
  if (Status s = listener->start(); !s) return s;
  return std::unique_ptr<InstanceListener>(std::move(listener));
}

Result<std::string> sendInstanceRequest(const std::string& /*fallbackDirectory*/,
                                        const std::string& request,
                                        std::chrono::milliseconds timeout) {
  if (!isInstanceWord(request)) {
    return Status::Error(StatusCode::invalid_argument, "not a request word: " + request);
  }
  HWND target = ::FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, nullptr);
  if (target == nullptr) {
    return Status::Error(StatusCode::unavailable, "the running tray takes no requests");
  }
  if (!windowOfThisUser(target)) {
    return Status::Error(StatusCode::unavailable,
                         "the running tray's window belongs to another user or session");
  }
  // The listener checks whose request it is by the window that sends it.
  HWND sender = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (sender == nullptr) return win::windowsError("instance request: a window to send from");
  COPYDATASTRUCT data{};
  data.dwData = kRequestTag;
  data.cbData = static_cast<DWORD>(request.size());
  data.lpData = const_cast<char*>(request.data());
  DWORD_PTR result = 0;
  const UINT ms = timeout.count() <= 0 ? 1u : static_cast<UINT>(timeout.count());
  const LRESULT sent =
      ::SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(sender),
                            reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, ms, &result);
  const DWORD error = ::GetLastError();
  ::DestroyWindow(sender);
  if (sent == 0) {
    if (error == ERROR_TIMEOUT || error == 0) {
      return Status::Error(StatusCode::deadline_exceeded, "the running tray gave no answer");
    }
    return win::windowsError("instance request", error);
  }
  std::string answer = unpackAnswer(static_cast<LRESULT>(result));
  if (!isInstanceWord(answer)) {
    return Status::Error(StatusCode::unavailable, "the running tray gave no answer");
  }
  return answer;
}

}  // namespace kb::platform
