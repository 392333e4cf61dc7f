#include "updater/control_routes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/http_status.h"
#include "base/text.h"
#include "updater/request_head.h"

namespace kb::updater {
namespace {

constexpr char kNotFound[] = "404 page not found";
constexpr char kNotReady[] = R"({"error":"Update is not ready"})";
constexpr char kMustWait[] = R"({"error":"Background work must finish before installing"})";
constexpr char kJson[] = "application/json";

// The reply: status line, the headers given, the length of the body and "Connection: close".
// The answer to a HEAD request declares the body's length but leaves it out.
struct Reply {
  int code = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;

  std::string bytes(bool headRequest) const {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + httpReasonPhrase(code) + "\r\n";
    for (const auto& [name, value] : headers) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headRequest) out += body;
    return out;
  }
};

// The form of every refusal: plain text and a line feed, never sniffed as anything else.
Reply plainText(int code, std::string_view text) {
  return {code,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(text) + "\n"};
}

Reply json(int code, std::string body) {
  return {code, {{"Content-Type", kJson}}, std::move(body)};
}

// Routes a well-formed head. `install` receives an accepted installation's start, which the
// caller runs only once the reply is written.
Reply route(const RequestHead& head, const ControlHooks& hooks, const DesktopToken& token,
            std::function<void()>& install) {
  if (head.versionMajor != 1) return plainText(505, "505 HTTP Version Not Supported");

  const std::string clean = cleanPath(head.path);
  if (clean != head.path) {
    Reply redirect{307, {{"Location", clean + (head.query.empty() ? "" : "?" + head.query)}}, {}};
    return redirect;
  }
  const std::string& path = head.path;
  if (path != "/status" && path != "/check" && path != "/install") {
    return plainText(404, kNotFound);
  }

  // The token, before anything else a route does: the same reply as for an unknown path.
  if (!token.matches(head.header(kTokenHeader).value_or(""))) return plainText(404, kNotFound);
  const std::string_view want = path == "/status" ? "GET" : "POST";
  if (head.method != want) return json(200, {});

  if (path == "/status") return json(200, statusJson(hooks.status()));
  if (path == "/check") {
    hooks.requestCheck();
    return json(202, statusJson(hooks.status()));
  }
  InstallAnswer answer = hooks.requestInstall();
  switch (answer.verdict) {
    case InstallVerdict::notReady:
      return plainText(409, kNotReady);
    case InstallVerdict::mustWait:
      return plainText(409, kMustWait);
    case InstallVerdict::accepted:
      break;
  }
  install = std::move(answer.start);
  return json(202, statusJson(answer.status));
}

// A request body is never read; it may still be on its way when the reply is done.
bool bodyMayFollow(const RequestHead& head) {
  return std::any_of(head.headers.begin(), head.headers.end(), [](const auto& header) {
    return equalsIgnoreCase(header.first, "Transfer-Encoding") ||
           (equalsIgnoreCase(header.first, "Content-Length") && header.second != "0");
  });
}

}  // namespace

ControlAnswer answerControlRequest(std::string_view received, const ControlHooks& hooks,
                                   const DesktopToken& token, std::size_t maxHeadBytes) {
  const std::optional<std::size_t> end = findHeadEnd(received.substr(0, maxHeadBytes));
  if (!end) return {};
  const Result<RequestHead> head = readRequestHead(received.substr(0, *end));
  if (!head.ok())
    return {plainText(400, "400 Bad Request: " + head.message()).bytes(false), true, {}};
  ControlAnswer out;
  out.reply = route(*head, hooks, token, out.afterReply).bytes(head->method == "HEAD");
  out.moreMayArrive = received.size() > *end || bodyMayFollow(*head);
  return out;
}

}  // namespace kb::updater
