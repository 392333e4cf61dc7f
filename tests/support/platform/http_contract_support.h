// Helpers for the tests of platform/http.h, written against the platform headers only: the
// contract tests and each backend's own tests use them with the loopback test server
// (tests/fixtures/lib/http_test_server.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "support/platform/net_contract_support.h"

namespace kb::test {

// A deadline for requests that are expected to end on their own: a client that stops making
// progress fails its test instead of hanging the run.
inline std::chrono::steady_clock::time_point httpTestDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// A whole response with the status line, a Content-Length for the body, "Connection: close"
// and the extra header lines (each ending in CRLF).
inline std::string httpResponse(const std::string& statusLine, const std::string& body,
                                const std::string& extraHeaders = "") {
  return statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

// The prefix of every httpGet error for the URL.
inline std::string httpErrorPrefix(const std::string& url) { return "GET " + url + ": "; }

// What one httpGet call did: its result and what its handlers saw, in order.
struct Fetched {
  Status status;
  int heads = 0;
  platform::HttpResponseHead head;  // the last head seen
  std::string body;
  int pieces = 0;
  std::size_t largestPiece = 0;
  // "head" and "data" in the order the handlers ran; consecutive pieces count once.
  std::vector<std::string> events;
};

// Sends the request with handlers that record everything; the data handler stops once it holds
// at least `stopAfter` bytes (0: never).
inline Fetched fetch(const platform::HttpRequest& request, std::size_t stopAfter = 0) {
  Fetched f;
  f.status = platform::httpGet(
      request,
      [&](const platform::HttpResponseHead& head) {
        ++f.heads;
        f.head = head;
        f.events.push_back("head");
        return true;
      },
      [&](std::string_view piece) {
        if (f.events.empty() || f.events.back() != "data") f.events.push_back("data");
        ++f.pieces;
        f.largestPiece = std::max(f.largestPiece, piece.size());
        f.body.append(piece);
        return stopAfter == 0 || f.body.size() < stopAfter;
      });
  return f;
}

// A GET of the URL with the deadline of httpTestDeadline() and no other limit.
inline platform::HttpRequest getRequest(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.deadline = httpTestDeadline();
  return request;
}

}  // namespace kb::test
