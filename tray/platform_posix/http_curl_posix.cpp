// The transfer itself, with libcurl's easy interface, in the process that runs it: the HTTP
// helper (http_posix.cpp). libcurl is loaded on the first request, never in the tray itself.
//
// Each call uses its own easy handle: no cookie engine, no shared connections, redirects
// followed (http and https only), no signals used for time limits. The head handler sees the
// final response only: intermediate heads (1xx, followed redirects) are skipped.
#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/text.h"
#include "platform/http.h"
#include "platform/system.h"
#include "platform_posix/http_posix_internal.h"
#include "platform_posix/optional_library.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::LoadOnce;
using posix::OptionalLibrary;

constexpr long kMaxRedirects = 10;
// libcurl's receive buffer in the helper: large pieces mean few frames and few wake-ups.
constexpr long kReceiveBuffer = 256 * 1024;

// The functions of libcurl this client calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

CurlApi gApi;  // filled once by loadCurl(), then only read

// libcurl's functions; only after loadCurl() succeeded.
const CurlApi& api() { return gApi; }

// Loads libcurl and initialises it, once per process; the library stays loaded.
Status loadCurl() {
  static LoadOnce once;
  return once.run([]() -> std::string {
    OptionalLibrary curl("libcurl.so.4");
    if (!curl.opened()) {
      return "HTTP client set-up failed: " + curl.openError("cannot load libcurl");
    }
    CurlApi& loaded = gApi;
    curl.bind("curl_global_init", loaded.global_init);
    curl.bind("curl_easy_init", loaded.easy_init);
    curl.bind("curl_easy_setopt", loaded.easy_setopt);
    curl.bind("curl_easy_perform", loaded.easy_perform);
    curl.bind("curl_easy_getinfo", loaded.easy_getinfo);
    curl.bind("curl_easy_strerror", loaded.easy_strerror);
    curl.bind("curl_easy_cleanup", loaded.easy_cleanup);
    curl.bind("curl_slist_append", loaded.slist_append);
    curl.bind("curl_slist_free_all", loaded.slist_free_all);
    if (!curl.missing().empty()) {
      return "HTTP client set-up failed: libcurl lacks a function this program needs";
    }
    if (const CURLcode rc = loaded.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return std::string("HTTP client set-up failed: ") + loaded.easy_strerror(rc);
    }
    return {};
  });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpHeadHandler* onHead = nullptr;
  const HttpDataHandler* onData = nullptr;
  std::optional<std::chrono::milliseconds> idleTimeout;
  Clock::time_point lastActivity;

  // The head being read.
  int status = 0;
  std::string reason;
  bool hasLocation = false;

  std::int64_t bodyBytes = 0;  // of the final response, as received

  bool headDelivered = false;
  bool intermediate = false;  // the head just read belongs to a redirect being followed
  bool stoppedByHandler = false;
  bool idleExpired = false;
  std::exception_ptr exception;  // thrown by a handler; rethrown once curl has returned

  // Gives the final head to the handler; false stops the transfer.
  bool deliverHead() {
    headDelivered = true;
    if (status == 0) {
      long code = 0;
      api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
      reason.clear();
    }
    HttpResponseHead head;
    head.status = status;
    head.reason = reason;
    if (*onHead && !(*onHead)(head)) {
      stoppedByHandler = true;
      return false;
    }
    return true;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.lastActivity = Clock::now();
  if (t.headDelivered) return length;  // trailers of a chunked body
  try {
    const std::string_view line = trimmed(std::string_view(data, length));
    if (line.substr(0, 5) == "HTTP/") {
      // A status line starts a new head: "HTTP/1.1 404 Not Found", "HTTP/2 200".
      const std::size_t space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      const std::size_t codeEnd = std::min(rest.find(' '), rest.size());
      const std::optional<std::int64_t> code = parseInt64(rest.substr(0, codeEnd));
      t.status = code && *code >= 0 && *code < 1000 ? static_cast<int>(*code) : 0;
      t.reason = std::string(trimmed(rest.substr(codeEnd)));
      t.hasLocation = false;
      t.intermediate = false;
    } else if (line.empty()) {
      // The end of a head. Informational heads and redirects with a target are followed by
      // another head; the body of a followed redirect is skipped by curl.
      if (t.status >= 100 && t.status < 200) return length;
      if (t.status >= 300 && t.status < 400 && t.hasLocation) {
        t.intermediate = true;
        return length;
      }
      if (!t.deliverHead()) return 0;
    } else if (line.size() > 9 && equalsIgnoreCase(line.substr(0, 9), "location:") &&
               !trimmed(line.substr(9)).empty()) {
      t.hasLocation = true;
    }
    return length;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.lastActivity = Clock::now();
  if (t.intermediate) return length;
  try {
    if (!t.headDelivered && !t.deliverHead()) return 0;
    if (length == 0) return 0;
    t.bodyBytes += static_cast<std::int64_t>(length);
    if (*t.onData && !(*t.onData)(std::string_view(data, length))) {
      t.stoppedByHandler = true;
      return 0;
    }
    return length;
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.idleTimeout && Clock::now() - t.lastActivity >= *t.idleTimeout) {
    t.idleExpired = true;
    return 1;
  }
  return 0;
}

// curl's form of one request header, checked beforehand by checkRequestHeaders: "Name;" sends a
// header with an empty value ("Name:" would remove the header).
std::string headerLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

// Loopback addresses never go through a proxy; other exceptions from the environment stay.
std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    std::optional<std::string> value = getEnv(name);
    if (value && !value->empty()) {
      if (*value == "*") return "*";
      list += ',';
      list += *value;
      break;
    }
  }
  return list;
}

struct EasyDeleter {
  void operator()(CURL* c) const { api().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { api().slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

Status checkRequestText(const HttpRequest& request) {
  if (request.url.find('\0') != std::string::npos) {
    return httpError(request, "the URL contains a NUL character");
  }
  if (Status s = checkRequestHeaders(request.headers); !s) {
    return httpError(request, s.message(), s.code());
  }
  return Status::Ok();
}

namespace {

Status checkRequest(const HttpRequest& request) {
  if (Status s = loadCurl(); !s) return httpError(request, s.message());
  return checkRequestText(request);
}

// The request's extra headers as curl's list (empty when there are none).
Result<HeaderList> headerList(const HttpRequest& request) {
  HeaderList list;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = api().slist_append(list.get(), headerLine(name, value).c_str());
    if (grown == nullptr) return httpError(request, "out of memory");
    (void)list.release();  // `grown` holds the same entries and one more
    list.reset(grown);
  }
  return list;
}

// What the options of an easy handle point to; lives until the transfer has ended.
struct TransferSetup {
  HeaderList headers;
  std::string noProxy = noProxyList();
  char errorText[CURL_ERROR_SIZE] = {};  // curl's own account of a failure
};

// Sets the options of a GET that follows http and https redirects (unless the request says not
// to), sends the extra headers and
// nothing of its own, and reports to `t`. The deadline is set by the caller, just before the
// transfer starts.
void setOptions(CURL* c, const HttpRequest& request, TransferSetup& setup, Transfer& t) {
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, setup.errorText);
  api().easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  api().easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api().easy_setopt(c, CURLOPT_NOPROXY, setup.noProxy.c_str());
  api().easy_setopt(c, CURLOPT_HTTPHEADER, setup.headers.get());
  api().easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  api().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api().easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  api().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api().easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (request.idleTimeout) {
    api().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    api().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
}

// Limits the whole transfer to the time left until the deadline; fails when it has passed.
Status setDeadline(CURL* c, const HttpRequest& request) {
  if (!request.deadline) return Status::Ok();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
  if (left.count() <= 0) return httpDeadlineError(request);
  api().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  return Status::Ok();
}

// Runs the transfer; the handlers are called from inside.
CURLcode perform(CURL* c, Transfer& t) {
  SigpipeBlock noSigpipe;
  t.lastActivity = Clock::now();
  return api().easy_perform(c);
}

// The outcome of a transfer that curl ended with `rc`, in the words of http.h.
Status transferResult(const HttpRequest& request, CURLcode rc, Transfer& t,
                      const TransferSetup& setup) {
  if (rc == CURLE_OK) {
    // A response whose head never ended in a blank line (none are expected) still gets its
    // head handler call.
    if (!t.headDelivered) t.deliverHead();
    return Status::Ok();
  }
  if (rc == CURLE_WRITE_ERROR && t.stoppedByHandler) return Status::Ok();
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.idleExpired) return httpIdleError(request);
  if (rc == CURLE_OPERATION_TIMEDOUT && request.deadline) return httpDeadlineError(request);
  if (rc == CURLE_PARTIAL_FILE) {
    curl_off_t expected = -1;
    api().easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected >= 0 && t.bodyBytes < expected) {
      return httpError(request, "the connection closed after " + std::to_string(t.bodyBytes) +
                                    " of " + std::to_string(expected) + " bytes");
    }
  }
  // curl's text for the kind of failure, then its account of this one when it has one (which
  // often ends in the former: "Failed to connect to ...: Couldn't connect to server").
  const std::string kind = api().easy_strerror(rc);
  const std::string_view account = setup.errorText;
  if (account.empty()) return httpError(request, kind);
  if (account.find(kind) != std::string_view::npos) return httpError(request, account);
  return httpError(request, kind + ": " + std::string(account));
}

}  // namespace

Status curlGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData) {
  if (Status s = checkRequest(request); !s) return s;
  TransferSetup setup;
  Result<HeaderList> headers = headerList(request);
  if (!headers) return headers.status();
  setup.headers = std::move(*headers);

  EasyHandle easy(api().easy_init());
  if (!easy) return httpError(request, "the client could not be created");
  Transfer t;
  t.curl = easy.get();
  t.onHead = &onHead;
  t.onData = &onData;
  t.idleTimeout = request.idleTimeout;
  setOptions(easy.get(), request, setup, t);
  if (Status s = setDeadline(easy.get(), request); !s) return s;

  const CURLcode rc = perform(easy.get(), t);
  if (t.exception) std::rethrow_exception(t.exception);
  return transferResult(request, rc, t, setup);
}

}  // namespace kb::platform
