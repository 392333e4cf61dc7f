// HTTP GET with WinHTTP in asynchronous mode: the system's proxy settings and certificate store,
// redirects followed unless the request says not to, no cookies, no automatic credentials.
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

#include "base/text.h"
#include "platform/http.h"
#include "platform_windows/util_windows.h"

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

// One request's time limits, and the errors of its steps. Lives no longer than the request.
class Limits {
 public:
  explicit Limits(const HttpRequest& request) : request_(request) {}

  // Sets the request's timeouts for the next step, or fails when the deadline has passed.
  Status prepare(HINTERNET request) {
    using namespace std::chrono;
    long long limit = 0;  // 0: no limit
    deadlineBinds_ = false;
    if (request_.deadline) {
      long long left = ceil<milliseconds>(*request_.deadline - steady_clock::now()).count();
      if (left <= 0) return deadlineExceeded();
      limit = left;
      deadlineBinds_ = true;
    }
    if (request_.idleTimeout) {
      long long idle = std::max<long long>(request_.idleTimeout->count(), 1);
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
      if (request_.idleTimeout) return httpIdleError(request_);
    }
    std::string text = errorText(code);
    const std::string number = "error " + std::to_string(code);
    if (text != number) text += " (" + number + ")";
    return httpError(request_, std::string(step) + ": " + text);
  }

  Status deadlineExceeded() const { return httpDeadlineError(request_); }
  bool deadlinePassed() const {
    return request_.deadline && std::chrono::steady_clock::now() >= *request_.deadline;
  }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const {
    return request_.deadline;
  }

 private:
  const HttpRequest& request_;  // its deadline and idle limit, and its URL for the errors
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
  Exchange& exchange = **owner;
  std::lock_guard lock(exchange.mu);
  exchange.done = true;
  exchange.error = error;
  exchange.bytes = bytes;
  exchange.cv.notify_all();
}

// Runs one step of the request: sets the timeouts, starts the step with `start` (a WinHTTP call
// that reports its completion through onStatus) and waits for the completion or the deadline.
// After a failure the request must not be used again; after the deadline it must be closed
// (which cancels the step). Gives the bytes the step reported.
template <class Start>
Result<DWORD> runStep(HINTERNET request, Exchange& exchange, Limits& limits, std::string_view step,
                      Start start) {
  if (Status s = limits.prepare(request); !s.ok()) return s;
  {
    std::lock_guard lock(exchange.mu);
    exchange.done = false;
    exchange.error = 0;
    exchange.bytes = 0;
  }
  if (!start()) return limits.failure(step);
  std::unique_lock lock(exchange.mu);
  if (limits.deadline()) {
    if (!exchange.cv.wait_until(lock, *limits.deadline(), [&] { return exchange.done; })) {
      return limits.deadlineExceeded();
    }
  } else {
    // No deadline: the step lasts as long as WinHTTP's own timeouts let it (the idle limit).
    exchange.cv.wait(lock, [&] { return exchange.done; });
  }
  if (exchange.error != 0) return limits.failure(step, exchange.error);
  return exchange.bytes;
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

// What WinHTTP needs of the URL.
struct Address {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;  // https
  std::wstring target;  // path and query; a fragment is not sent
};

Result<Address> parseAddress(const HttpRequest& request) {
  auto url = wide(request.url);
  if (!url || url->empty()) return httpError(request, "invalid URL");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(url->c_str(), static_cast<DWORD>(url->size()), 0, &parts)) {
    return httpError(request, "invalid URL");
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return httpError(request, "only http and https URLs are supported");
  }
  if (parts.dwHostNameLength == 0) return httpError(request, "invalid URL (no host)");
  Address address;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  address.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  std::wstring& target = address.target;
  target.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";
  if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);
  return address;
}

// The extra request headers as WinHTTP takes them, "Name: value" lines each ended by CR LF;
// checked first (checkRequestHeaders).
Result<std::wstring> headerLines(const HttpRequest& request) {
  if (Status checked = checkRequestHeaders(request.headers); !checked) {
    return httpError(request, checked.message(), checked.code());
  }
  std::wstring lines;
  for (const auto& [name, value] : request.headers) {
    auto line = wide(name + ": " + value + "\r\n");
    if (!line) return httpError(request, "request header is not valid UTF-8: " + name);
    lines += *line;
  }
  return lines;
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

// From here on WinHTTP reports each step's completion on the request to `exchange` through
// onStatus.
Status watchRequest(HINTERNET request, const std::shared_ptr<Exchange>& exchange,
                    const Limits& limits) {
  if (::WinHttpSetStatusCallback(
          request, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return limits.failure("cannot watch the request");
  }
  auto owner = std::make_unique<std::shared_ptr<Exchange>>(exchange);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(owner.get());
  if (!::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    return limits.failure("cannot watch the request");
  }
  owner.release();  // onStatus deletes it when the request's handle closes
  return Status::Ok();
}

// The handles of one request, closed in the reverse order of their opening: the request, its
// connection, the session.
struct RequestHandles {
  ScopedInternet session;
  ScopedInternet connection;
  ScopedInternet request;
  std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();  // the request's steps
};

// Opens the session, the connection and the request; sets the request's options and extra
// headers (`headers`, from headerLines) and watches its steps.
Result<RequestHandles> openRequest(const Address& address, const std::wstring& headers,
                                   bool followRedirects, const Limits& limits) {
  RequestHandles h;
  h.session = openSession();
  if (!h.session) return limits.failure("cannot open an HTTP session");
  h.connection.reset(::WinHttpConnect(h.session.get(), address.host.c_str(), address.port, 0));
  if (!h.connection) return limits.failure("cannot connect");
  h.request.reset(::WinHttpOpenRequest(h.connection.get(), L"GET", address.target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       address.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!h.request) return limits.failure("cannot create the request");

  DWORD disable = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(h.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
  if (!followRedirects) {
    // A redirect is then the response: the request and its headers go nowhere else.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(h.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects,
                            sizeof noRedirects) ||
        !::WinHttpSetOption(h.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never,
                            sizeof never)) {
      return limits.failure("cannot turn off redirects");
    }
  }
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;  // never send the user's credentials
  ::WinHttpSetOption(h.request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon,
                     sizeof autologon);
  if (!headers.empty() && !::WinHttpAddRequestHeaders(
                              h.request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                              WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return limits.failure("cannot add the request headers");
  }
  if (Status watched = watchRequest(h.request.get(), h.exchange, limits); !watched) return watched;
  return h;
}

// Sends the request and waits for the final response head (after redirects): its status code,
// and its reason phrase as received, without the spaces that end it.
Result<HttpResponseHead> receiveHead(const RequestHandles& h, Limits& limits) {
  HINTERNET request = h.request.get();
  auto sent = runStep(request, *h.exchange, limits, "cannot send the request", [&] {
    return ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, 0, 0);
  });
  if (!sent) return sent.status();
  auto headed = runStep(request, *h.exchange, limits, "no response",
                        [&] { return ::WinHttpReceiveResponse(request, nullptr); });
  if (!headed) return headed.status();

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return limits.failure("cannot read the status code");
  }
  HttpResponseHead head;
  head.status = static_cast<int>(status);
  auto reason = queryStatusText(request);
  head.reason = reason ? narrow(*reason) : std::string();
  while (!head.reason.empty() && (head.reason.back() == ' ' || head.reason.back() == '\t')) {
    head.reason.pop_back();
  }
  if (limits.deadlinePassed()) return limits.deadlineExceeded();
  return head;
}

// The body length the response declares (Content-Length), when it has a body.
std::optional<std::uint64_t> declaredLength(HINTERNET request, const HttpResponseHead& head) {
  if (head.status < 200 || head.status == 204 || head.status == 304) return std::nullopt;
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  if (auto n = parseInt64(narrow(text)); n && *n >= 0) return static_cast<std::uint64_t>(*n);
  return std::nullopt;
}

// Hands the body to onData piece by piece until it ends or onData stops it. A body that ends
// before its declared length is a failed transfer, not a short success (some WinHTTP
// implementations report the early close as the end of the body).
Status streamBody(const HttpRequest& r, const RequestHandles& h, Limits& limits,
                  const HttpResponseHead& head, const HttpDataHandler& onData) {
  HINTERNET request = h.request.get();
  Exchange& exchange = *h.exchange;
  const std::optional<std::uint64_t> declared = declaredLength(request, head);
  std::uint64_t received = 0;
  const auto endOfBody = [&]() -> Status {
    if (declared && received < *declared) {
      return httpError(r, "the connection closed after " + std::to_string(received) + " of " +
                              std::to_string(*declared) + " bytes");
    }
    return Status::Ok();
  };
  for (;;) {
    auto available = runStep(request, exchange, limits, "cannot read the response body",
                             [&] { return ::WinHttpQueryDataAvailable(request, nullptr); });
    if (!available) return available.status();
    if (*available == 0) return endOfBody();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(*available, kChunkSize));
    auto got = runStep(request, exchange, limits, "cannot read the response body", [&] {
      return ::WinHttpReadData(request, exchange.buffer.data(), want, nullptr);
    });
    if (!got) return got.status();
    if (*got == 0) return endOfBody();
    received += *got;
    if (onData && !onData(std::string_view(exchange.buffer.data(), *got))) return Status::Ok();
  }
}

}  // namespace

Status httpGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData) {
  auto address = parseAddress(request);
  if (!address) return address.status();
  auto headers = headerLines(request);
  if (!headers) return headers.status();
  Limits limits(request);
  auto handles = openRequest(*address, *headers, request.followRedirects, limits);
  if (!handles) return handles.status();
  auto head = receiveHead(*handles, limits);
  if (!head) return head.status();
  if (onHead && !onHead(*head)) return Status::Ok();
  return streamBody(request, *handles, limits, *head, onData);
}

std::optional<int> runHttpHelper(int, char**) { return std::nullopt; }

}  // namespace kb::platform
