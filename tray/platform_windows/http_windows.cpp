// HTTP GET with WinHTTP in synchronous mode: the system's proxy settings and certificate store,
// redirects followed, no cookies, no automatic credentials.
//
// Time limits: before each step (connect and send, wait for the head, wait for each piece of the
// body) WinHTTP's timeouts are set to what is left of the deadline, or to the idle limit when
// that is shorter, so no step can outlast the deadline; when a step times out the error says which
// limit passed.
#include <windows.h>
// After windows.h, which defines its types.
#include <winhttp.h>

#include <algorithm>
#include <climits>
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
using ScopedInternet = win::UniqueHandle<InternetHandleTraits>;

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

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> idle_;
  std::string what_;
  bool deadlineBinds_ = false;
  int applied_ = -1;  // the timeout the request has now (-1: none set yet)
};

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
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    session.reset(::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0));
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

  if (Status s = limits.prepare(req.get()); !s.ok()) return s;
  if (!::WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
    return limits.failure("cannot send the request");
  }
  if (Status s = limits.prepare(req.get()); !s.ok()) return s;
  if (!::WinHttpReceiveResponse(req.get(), nullptr)) {
    return limits.failure("no response");
  }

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
  std::string phrase = reason ? narrow(*reason) : std::string();
  while (!phrase.empty() && (phrase.back() == ' ' || phrase.back() == '\t')) phrase.pop_back();
  if (phrase.empty()) phrase = httpReasonPhrase(head.status);
  head.statusText = std::to_string(head.status);
  if (!phrase.empty()) head.statusText += " " + phrase;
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

  std::string buffer(kChunkSize, '\0');
  for (;;) {
    if (Status s = limits.prepare(req.get()); !s.ok()) return s;
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(req.get(), &available)) {
      return limits.failure("cannot read the response body");
    }
    if (available == 0) return endOfBody();
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, kChunkSize));
    DWORD got = 0;
    if (!::WinHttpReadData(req.get(), buffer.data(), want, &got)) {
      return limits.failure("cannot read the response body");
    }
    if (got == 0) return endOfBody();
    received += got;
    if (onData && !onData(std::string_view(buffer.data(), got))) return Status::Ok();
  }
}

}  // namespace kb::platform
