// Fuzz target "request": the control endpoint's request-head reader and routes
// (answerControlRequest) with hooks of its own and no network. The input is what a client sent.
// Every input gets exactly one of a reply and a close: a close exactly when no complete head fits
// the head limit, without any hook called; a reply that is well-formed HTTP whose declared length
// is the body's. The hooks run only for a request that carries the token, and an installation
// starts only when the update worker accepted it, and only once the reply is made.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/control_routes.h"
#include "updater/request_head.h"

namespace {

using namespace kb::updater;

constexpr char kToken[] = "t0k3n";
constexpr std::size_t kHeadLimit = 16 * 1024;

struct Calls {
  int status = 0, check = 0, install = 0, activation = 0;
  int any() const { return status + check + install + activation; }
};

ControlHooks hooksFor(Calls& calls, bool updateReady, bool serverReady) {
  ControlHooks hooks;
  hooks.status = [&calls, updateReady] {
    ++calls.status;
    PublicUpdateStatus s;
    s.state = updateReady ? "ready" : "idle";
    s.currentVersion = "1.0.2";
    if (updateReady) s.availableVersion = "1.0.3";
    return s;
  };
  hooks.requestCheck = [&calls] { ++calls.check; };
  // The worker's verdict as the fuzzer chose it.
  hooks.requestInstall = [&calls, updateReady, serverReady] {
    ++calls.install;
    if (!updateReady) return InstallAnswer{};
    if (!serverReady) return InstallAnswer{InstallVerdict::mustWait, {}, {}};
    return InstallAnswer{InstallVerdict::accepted, {}, [&calls] { ++calls.activation; }};
  };
  return hooks;
}

// The status code of a well-formed reply ("HTTP/1.1 NNN reason", header lines, an empty line,
// then exactly Content-Length bytes, or none for a HEAD request), or 0.
int replyCode(std::string_view reply, bool headRequest) {
  const std::size_t headEnd = reply.find("\r\n\r\n");
  if (reply.substr(0, 9) != "HTTP/1.1 " || headEnd == std::string_view::npos) return 0;
  std::string_view head = reply.substr(0, headEnd + 2);
  const std::string_view body = reply.substr(headEnd + 4);
  const std::size_t statusEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, statusEnd);
  if (statusLine.size() < 14 || statusLine[12] != ' ') return 0;
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return 0;
    code = code * 10 + (statusLine[i] - '0');
  }
  head.remove_prefix(statusEnd + 2);
  int lengths = 0, closes = 0;
  std::optional<std::size_t> length;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    const std::size_t colon = line.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return 0;
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    if (value.find_first_of("\r\n") != std::string_view::npos) return 0;
    if (name == "Content-Length") {
      ++lengths;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return 0;
      }
      length = std::stoull(std::string(value));
    }
    if (name == "Connection" && value == "close") ++closes;
  }
  if (lengths != 1 || closes != 1) return 0;
  if (body.size() != (headRequest ? 0 : *length)) return 0;
  return code;
}

void exchange(std::string_view received, std::size_t limit, bool updateReady, bool serverReady) {
  Calls calls;
  const ControlHooks hooks = hooksFor(calls, updateReady, serverReady);
  const ControlAnswer done = answerControlRequest(received, hooks, kb::DesktopToken(kToken), limit);
  FUZZ_CHECK(calls.activation == 0);  // nothing starts before the reply is made
  if (done.afterReply) done.afterReply();
  const std::optional<std::string>& reply = done.reply;

  const std::optional<std::size_t> headEnd = findHeadEnd(received.substr(0, limit));
  FUZZ_CHECK(reply.has_value() == headEnd.has_value());
  if (!reply) {
    FUZZ_CHECK(calls.any() == 0);
    return;
  }
  const auto head = readRequestHead(received.substr(0, *headEnd));
  const int code = replyCode(*reply, head.ok() && head->method == "HEAD");
  FUZZ_CHECK(code >= 200 && code <= 599);
  FUZZ_CHECK((code == 400) == !head.ok());
  if (calls.any() > 0) {
    FUZZ_CHECK(head.ok() && head->header("x-kestrelbay-desktop-token") == kToken);
  }
  FUZZ_CHECK(calls.activation <= 1 && calls.check <= 1 && calls.install <= 1);
  if (calls.check) FUZZ_CHECK(code == 202 && head->path == "/check" && head->method == "POST");
  if (calls.install) {
    FUZZ_CHECK(head->path == "/install" && head->method == "POST");
    FUZZ_CHECK(code == (updateReady && serverReady ? 202 : 409));
  }
  if (calls.activation) FUZZ_CHECK(code == 202 && updateReady && serverReady);
  if (head.ok() && head->path == "/install" && code == 202) FUZZ_CHECK(calls.activation == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  for (const bool updateReady : {false, true}) {
    for (const bool serverReady : {false, true}) {
      exchange(received, kHeadLimit, updateReady, serverReady);
    }
  }
  // A head limit inside the input: whatever is cut off must not be looked at.
  exchange(received, size / 2 + 1, true, true);
  return 0;
}
