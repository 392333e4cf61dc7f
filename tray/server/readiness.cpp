#include "server/readiness.h"

#include "base/http_status.h"
#include "base/json_object.h"
#include "base/server_state.h"
#include "base/text.h"
#include "platform/http.h"

namespace kb {
namespace {

// Body bytes read at most; a reply is a flag and a few short reasons.
constexpr std::size_t kBodyLimit = 64 * 1024;

// Takes "ready" (a boolean, or null for false) and "reasons" (an array of strings, or null for
// none); any other type refuses the reply. The reply's first value is an object, or null for one
// without keys.
class ReplyReader final : public JsonObjectReader {
 public:
  Readiness reply;

  bool notAnObject(const JsonValue& value) override { return value.kind == JsonKind::null; }

  JsonNext member(std::string_view, std::string_view key, JsonValue& value) override {
    if (key == "ready") {
      if (value.kind != JsonKind::null && value.kind != JsonKind::boolean) return JsonNext::refuse;
      reply.ready = value.kind == JsonKind::boolean && value.boolean;
    } else if (key == "reasons") {
      if (value.kind != JsonKind::null && value.kind != JsonKind::array) return JsonNext::refuse;
      reply.reasons.clear();
      if (value.kind == JsonKind::array) return JsonNext::elements;
    }
    return JsonNext::go_on;
  }

  bool element(JsonValue& value) override {
    if (value.kind != JsonKind::string) return false;  // only strings among the reasons
    reply.reasons.push_back(std::move(*value.text));
    return true;
  }
};

Readiness notReady(std::string reason) { return {false, {std::move(reason)}}; }

}  // namespace

std::optional<Readiness> readReadinessReply(std::string_view body) {
  ReplyReader reader;
  // The first value decides and whatever follows it is not looked at.
  if (!readJsonObject(body, reader, JsonRest::anything).ok()) return std::nullopt;
  return std::move(reader.reply);
}

Readiness queryReadiness(ServerState serverState, std::int64_t port, const DesktopToken& token,
                         std::chrono::milliseconds limit) {
  if (serverState == ServerState::stopped || serverState == ServerState::error) return {true, {}};
  if (serverState != ServerState::running) {
    return notReady("server is " + std::string(serverStateName(serverState)));
  }
  if (port < 1 || port > 65535) return notReady(kCouldNotVerify);

  platform::HttpRequest request;
  request.url = loopbackUrl(port, kReadinessPath);
  request.headers = {{kTokenHeader, token.text()}};
  request.deadline = std::chrono::steady_clock::now() + limit;
  // The token goes to this server only: a redirect is an answer that is not 200.
  request.followRedirects = false;
  int status = 0;
  std::string body;
  const Status transfer = platform::httpGet(
      request,
      [&](const platform::HttpResponseHead& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view piece) {
        body.append(piece.substr(0, kBodyLimit - body.size()));
        return body.size() < kBodyLimit;
      });
  if (!transfer.ok() || status != 200) return notReady(kCouldNotVerify);
  std::optional<Readiness> reply = readReadinessReply(body);
  if (!reply) return notReady(kCouldNotVerify);
  return std::move(*reply);
}

std::string waitingMessage(const std::vector<std::string>& reasons) {
  std::string message = "Update waits for: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) message += ", ";
    message += reasons[i];
  }
  return message;
}

}  // namespace kb
