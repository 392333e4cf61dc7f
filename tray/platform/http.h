// HTTP client: WinHTTP on Windows (system proxy and certificate store), libcurl on POSIX.
// Each call is independent: no cookies, no credentials, redirects followed unless the request
// says otherwise, no headers of the program's own beyond what the client sends by default.
//
// POSIX: each request runs in a short-lived helper process (this program started again with
// the helper argument), so that libcurl and the TLS, Kerberos and LDAP libraries it pulls in
// never load into the long-running program: their relocated data alone is most of a megabyte
// of private memory that would stay for the program's whole life after its first update check.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace kb::platform {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  // The whole exchange (connect, send, receive head and body) must end before this moment.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fails when no byte of the response arrives for this long.
  std::optional<std::chrono::milliseconds> idleTimeout;
  // False: a redirect is not followed but is the response, so that the request and its headers
  // go to no other address than the URL's.
  bool followRedirects = true;
};

struct HttpResponseHead {
  int status = 0;
  std::string reason;  // the reason phrase as received; empty when the server sent none (HTTP/2)

  // The code and its reason phrase, "404 Not Found"; the standard phrase for the code when the
  // server sent none.
  std::string statusText() const;
};

// Called once the final response head has arrived (after the redirects that are followed). Return
// false to stop: the body is not read and httpGet returns success.
using HttpHeadHandler = std::function<bool(const HttpResponseHead&)>;
// Called for each piece of the body, in order. Return false to stop reading: the transfer ends
// and httpGet returns success.
using HttpDataHandler = std::function<bool(std::string_view)>;

// Sends a GET request and streams the response to the handlers. Fails on an invalid URL, an
// invalid request header, a transport or TLS error, too many redirects, or the deadline or idle
// limit passing (also in the middle of the body); a status code is no failure. Every error reads
// "GET <url>: <what went wrong>"; the deadline's is "GET <url>: deadline exceeded" and the idle
// limit's "GET <url>: no data for <ms> ms", both of kind deadline_exceeded. Blocks the calling
// thread.
Status httpGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData);

// The HTTP helper process. main() calls it first: when `argv` asks for the helper (POSIX), it
// serves the one request on its standard input and gives the exit status; otherwise (always on
// Windows) it returns nothing and the program goes on.
std::optional<int> runHttpHelper(int argc, char** argv);

// ---- Shared by the backends (platform/common.cpp) ----

// Checks the extra request headers: names must be HTTP tokens (RFC 9110: letters, digits and
// !#$%&'*+-.^_`|~), values must hold no CR, LF or NUL. Fails with "invalid request header
// \"<name>\"".
Status checkRequestHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// "GET <url>: <what>", the form of every httpGet error, of the given kind.
Status httpError(const HttpRequest& request, std::string_view what,
                 StatusCode code = StatusCode::unknown);
// "GET <url>: deadline exceeded", kind deadline_exceeded: the request's deadline passed.
Status httpDeadlineError(const HttpRequest& request);
// "GET <url>: no data for <idleTimeout> ms", kind deadline_exceeded: the idle limit passed.
Status httpIdleError(const HttpRequest& request);

}  // namespace kb::platform
