// HTTP GET with WinHTTP in asynchronous mode: the system's proxy settings and certificate store,
// redirects followed, no cookies, no automatic credentials.
//
// Time limits: the calling thread starts one step at a time (send, receive the head, wait for
// body data, read it) and waits for WinHTTP to report its completion, but never past the
// deadline: when it passes, the thread closes the request, which cancels the step in progress,
// wherever it is (name lookup, connect, a head or body that arrives a byte at a time). The idle
// limit is WinHTTP's own: before each step its timeouts are set to the idle limit, or to what is
// left of the deadline when that is shorter; when a step times out the error says which limit
// passed.
#include <windows.h>
// After windows.h, which defines its types.
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http_status.h"
#include "base/text.h"
#include "platform/http.h"
#include "platform_windows/win_util.h"

namespace kb::platform {

using win::narrow;
using win::wide;

namespace {

struct InternetHandleTraits {
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { ::WinHttpCloseHandle(h); }
};
using ScopedInternet = base::UniqueOwner<InternetHandleTraits>;

constexpr std::size_t kChunkSize = 64 * 1024;

// Texts for WinHTTP's own error codes, which not every system can format.
std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is not valid HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "too many redirects, or a redirect not allowed";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "the response head is too large";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "TLS failure: " + win::systemMessage(code);
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    default:
      return win::systemMessage(code);
  }
}

// One request's time limits.
class Limits {
 public:
  Limits(const HttpRequest& r, std::string what)
      : deadline_(r.deadline), idle_(r.idleTimeout), what_(std::move(what)) {}

  // Sets the request's timeouts for the next step, or fails when the deadline has passed.
  Status prepare(HINTERNET request) {
    using namespace std::chrono;
    long long limit = 0;  // 0: no limit
    deadlineBinds_ = false;
    if (deadline_) {
      long long left = ceil<milliseconds>(*deadline_ - steady_clock::now()).count();
      if (left <= 0) return deadlineExceeded();
      limit = left;
      deadlineBinds_ = true;
    }
    if (idle_) {
      long long idle = std::max<long long>(idle_->count(), 1);
      if (limit == 0 || idle < limit) {
        limit = idle;
        deadlineBinds_ = false;
      }
    }
    const int ms = static_cast<int>(std::min<long long>(limit, INT_MAX));  // 0 waits forever
    if (ms == applied_) return Status::Ok();  // without a deadline, the same for every piece
    if (!::WinHttpSetTimeouts(request, ms, ms, ms, ms)) return failure("cannot set timeouts");
    applied_ = ms;
    DWORD responseMs = static_cast<DWORD>(ms == 0 ? INFINITE : ms);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseMs,
                       sizeof responseMs);
    return Status::Ok();
  }

  // The error for a failed WinHTTP call, naming the limit that passed when it timed out.
  Status failure(std::string_view step, DWORD code = ::GetLastError()) const {
    // Some WinHTTP implementations report a read that timed out with the socket's code.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      if (deadlineBinds_ || deadlinePassed()) return deadlineExceeded();
      if (idle_) {
        return Status::Error(what_ + ": no data for " + std::to_string(idle_->count()) +
                             " ms (idle limit passed)");
      }
    }
    std::string text = errorText(code);
    const std::string number = "error " + std::to_string(code);
    if (text != number) text += " (" + number + ")";
    return Status::Error(what_ + ": " + std::string(step) + ": " + text);
  }

  Status deadlineExceeded() const { return Status::Error(what_ + ": deadline exceeded"); }
  bool deadlinePassed() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> idle_;
  std::string what_;
  bool deadlineBinds_ = false;
  int applied_ = -1;  // the timeout the request has now (-1: none set yet)
};

// What WinHTTP reports about a request's step in progress. WinHTTP writes it from onStatus, on
// its own threads or inside a call on the requesting thread; the requesting thread starts one
// step at a time and waits for `done`. The request's context value holds a reference, released
// when WinHTTP reports the handle closing, so the record (and the buffer WinHTTP reads into)
// outlives a request that was closed with a step in progress.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;  // `done` was set
  bool done = false;           // guarded by mu: the step finished
  DWORD error = 0;             // guarded by mu: its error code, 0 when it succeeded
  DWORD bytes = 0;             // guarded by mu: bytes available or read
  std::string buffer = std::string(kChunkSize, '\0');  // receives the body; one read at a time
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (context == 0) return;
  auto* owner = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete owner;  // the last report for the request
    return;
  }
  DWORD error = 0, bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;  // progress reports (resolving, connecting, redirecting...)
  }
  Exchange& x = **owner;
  std::lock_guard lock(x.mu);
  x.done = true;
  x.error = error;
  x.bytes = bytes;
  x.cv.notify_all();
}

// Runs one step of the request: sets the timeouts, starts the step with `start` (a WinHTTP call
// that reports its completion through onStatus) and waits for the completion or the deadline.
// After a failure the request must not be used again; after the deadline it must be closed
// (which cancels the step). Gives the bytes the step reported.
template <class Start>
Result<DWORD> runStep(HINTERNET request, Exchange& x, Limits& limits, std::string_view step,
                      Start start) {
  if (Status s = limits.prepare(request); !s.ok()) return s;
  {
    std::lock_guard lock(x.mu);
    x.done = false;
    x.error = 0;
    x.bytes = 0;
  }
  if (!start()) return limits.failure(step);
  std::unique_lock lock(x.mu);
  if (limits.deadline()) {
    if (!x.cv.wait_until(lock, *limits.deadline(), [&] { return x.done; })) {
      return limits.deadlineExceeded();
    }
  } else {
    // No deadline: the step lasts as long as WinHTTP's own timeouts let it (the idle limit).
    x.cv.wait(lock, [&] { return x.done; });
  }
  if (x.error != 0) return limits.failure(step, x.error);
  return x.bytes;
}

Result<std::wstring> queryStatusText(HINTERNET request) {
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::wstring();
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                             text.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return std::wstring();
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

ScopedInternet openSession() {
  // The system's automatic proxy where available (Windows 8.1 and later), else the configured one.
  // No agent name: the request carries no User-Agent of the program's own.
  ScopedInternet session(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                       WINHTTP_FLAG_ASYNC));
  if (!session) {
    session.reset(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  }
  return session;
}

}  // namespace

Status httpGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData) {
  const std::string what = "GET " + request.url;
  auto wurl = wide(request.url);
  if (!wurl || wurl->empty()) return Status::Error(what + ": invalid URL");

  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl->c_str(), static_cast<DWORD>(wurl->size()), 0, &parts)) {
    return Status::Error(what + ": invalid URL");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Status::Error(what + ": only http and https URLs are supported");
  }
  if (parts.dwHostNameLength == 0) return Status::Error(what + ": invalid URL (no host)");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";
  // A fragment is not sent.
  if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);

  std::wstring extraHeaders;
  for (const auto& [name, value] : request.headers) {
    auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
    if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos) {
      return Status::Error(what + ": invalid request header \"" + name + "\"");
    }
    auto line = wide(name + ": " + value + "\r\n");
    if (!line) return Status::Error(what + ": request header is not valid UTF-8: " + name);
    extraHeaders += *line;
  }

  Limits limits(request, what);
  ScopedInternet session = openSession();
  if (!session) return limits.failure("cannot open an HTTP session");
  ScopedInternet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return limits.failure("cannot connect");
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  ScopedInternet req(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req) return limits.failure("cannot create the request");

  DWORD disable = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never send the user's credentials
  ::WinHttpSetOption(req.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
  if (!extraHeaders.empty() &&
      !::WinHttpAddRequestHeaders(req.get(), extraHeaders.c_str(),
                                  static_cast<DWORD>(extraHeaders.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return limits.failure("cannot add the request headers");
  }

  // From here on WinHTTP reports each step's completion to `exchange` through onStatus.
  auto exchange = std::make_shared<Exchange>();
  if (::WinHttpSetStatusCallback(
          req.get(), onStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return limits.failure("cannot watch the request");
  }
  {
    auto owner = std::make_unique<std::shared_ptr<Exchange>>(exchange);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(owner.get());
    if (!::WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return limits.failure("cannot watch the request");
    }
    owner.release();  // onStatus deletes it when the request's handle closes
  }
  Exchange& x = *exchange;

  auto sent = runStep(req.get(), x, limits, "cannot send the request", [&] {
    return ::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
  });
  if (!sent) return sent.status();
  auto headed = runStep(req.get(), x, limits, "no response",
                        [&] { return ::WinHttpReceiveResponse(req.get(), nullptr); });
  if (!headed) return headed.status();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return limits.failure("cannot read the status code");
  }
  HttpResponseHead head;
  head.status = static_cast<int>(status);
  auto reason = queryStatusText(req.get());
  head.reason = reason ? narrow(*reason) : std::string();
  while (!head.reason.empty() && (head.reason.back() == ' ' || head.reason.back() == '\t')) {
    head.reason.pop_back();
  }
  if (limits.deadlinePassed()) return limits.deadlineExceeded();
  if (onHead && !onHead(head)) return Status::Ok();

  // A body that ends before its declared length is a failed transfer, not a short success
  // (some WinHTTP implementations report the early close as the end of the body).
  std::optional<std::uint64_t> declared;
  if (head.status >= 200 && head.status != 204 && head.status != 304) {
    wchar_t text[32] = {};
    DWORD textSize = sizeof text;
    if (::WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                              text, &textSize, WINHTTP_NO_HEADER_INDEX)) {
      if (auto n = parseInt64(narrow(text)); n && *n >= 0)
        declared = static_cast<std::uint64_t>(*n);
    }
  }
  std::uint64_t received = 0;
  const auto endOfBody = [&]() -> Status {
    if (declared && received < *declared) {
      return Status::Error("the connection closed after " + std::to_string(received) + " of " +
                           std::to_string(*declared) + " body bytes");
    }
    return Status::Ok();
  };

  for (;;) {
    auto available = runStep(req.get(), x, limits, "cannot read the response body",
                             [&] { return ::WinHttpQueryDataAvailable(req.get(), nullptr); });
    if (!available) return available.status();
    if (*available == 0) return endOfBody();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(*available, kChunkSize));
    auto got = runStep(req.get(), x, limits, "cannot read the response body", [&] {
      return ::WinHttpReadData(req.get(), x.buffer.data(), want, nullptr);
    });
    if (!got) return got.status();
    if (*got == 0) return endOfBody();
    received += *got;
    if (onData && !onData(std::string_view(x.buffer.data(), *got))) return Status::Ok();
  }
}

}  // namespace kb::platform
