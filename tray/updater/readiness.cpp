/*
 * Finds out whether an update may go ahead, by asking the local server over HTTP when it is
 * running. queryReadiness settles what it can from the server state, then fetches a reply and
 * hands its body to readReadinessReply, which streams it through ReplyReader. A failed transfer,
 * another status or an unreadable body all end as "not ready" with one common reason.
 * waitingMessage turns a list of reasons into a line of text.
 */
#include "updater/readiness.h"

#include <nlohmann/json.hpp>

#include "base/server_state.h"
#include "base/text.h"
#include "platform/http.h"

namespace kb::updater {
namespace {

using json = nlohmann::json;

// Body bytes read at most; a reply is a flag and a few short reasons.
constexpr std::size_t kBodyLimit = 64 * 1024;

// Streams the first JSON value into a Readiness. Depth 0 is the top level, the reply's own keys
// live at depth 1, the reasons at depth 2 inside their array; everything else is skipped.
class ReplyReader final : public json::json_sax_t {
 public:
  Readiness reply;

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool value) override {
    // Stored before the call, because scalar is told only the kind and reads the value from here.
    flag_ = value;
    return scalar(Kind::boolean);
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
  // The parser hands its string over by mutable reference, so a reason can be moved out and not
  // copied.
  bool string(string_t& value) override {
    if (inReasons_ && depth_ == 2) {
      reply.reasons.push_back(std::move(value));
      return true;
    }
    return scalar(Kind::other);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // An object under an unknown key is entered only to be skipped: in {"x":{"ready":true}} the
    // inner key arrives at depth 2, where key ignores it.
    if (depth_ == 0 || (depth_ == 1 && pending_ == Field::none)) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 || (inReasons_ && depth_ == 2)) return false;  // a field given an object
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (inReasons_ && depth_ == 2) return false;
    if (depth_ == 1) {
      if (pending_ == Field::ready) return false;
      if (pending_ == Field::reasons) {
        // A repeated key replaces the earlier list and does not add to it.
        reply.reasons.clear();
        inReasons_ = true;
      }
      pending_ = Field::none;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    // Tested before the depth drops. Arrays among the reasons are refused, so the one that closes
    // at depth 2 is the reasons array itself.
    if (inReasons_ && depth_ == 2) inReasons_ = false;
    --depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    const std::string folded = foldJsonKey(name);
    pending_ = folded == "ready"     ? Field::ready
               : folded == "reasons" ? Field::reasons
                                     : Field::none;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { null, boolean, other };
  enum class Field { none, ready, reasons };

  // Takes in each plain value except the reasons themselves. Returning false stops the parse and
  // makes the whole reply unreadable.
  bool scalar(Kind kind) {
    if (depth_ == 0) return kind == Kind::null;   // null is a reply without keys
    if (inReasons_ && depth_ == 2) return false;  // only strings among the reasons
    if (depth_ != 1) return true;
    const Field field = pending_;
    pending_ = Field::none;
    switch (field) {
      case Field::none:
        return true;
      case Field::ready:
        if (kind == Kind::other) return false;
        // The kind has to be checked because flag_ keeps the last boolean seen: in
        // {"other":true,"ready":null} it is still true when null arrives, and the result must be
        // false.
        reply.ready = kind == Kind::boolean && flag_;
        return true;
      case Field::reasons:
        if (kind != Kind::null) return false;
        reply.reasons.clear();
        return true;
    }
    return false;
  }

  int depth_ = 0;
  Field pending_ = Field::none;
  bool inReasons_ = false;
  bool flag_ = false;
};

Readiness notReady(std::string reason) { return {false, {std::move(reason)}}; }

}  // namespace

std::optional<Readiness> readReadinessReply(std::string_view body) {
  ReplyReader reader;
  // Not strict: the first value decides and whatever follows it is not looked at.
  if (!json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json,
                       /*strict=*/false)) {
    return std::nullopt;
  }
  // A member is not moved implicitly on return; without std::move the reasons would be copied.
  return std::move(reader.reply);
}

Readiness queryReadiness(ServerState serverState, std::int64_t port, const DesktopToken& token,
                         std::chrono::milliseconds limit) {
  // A server that is stopped or in error is not asked at all and counts as ready. Any other state
  // except running is reported by its name.
  if (serverState == ServerState::stopped || serverState == ServerState::error) return {true, {}};
  if (serverState != ServerState::running) {
    return notReady("server is " + std::string(serverStateName(serverState)));
  }
  // The port arrives as a 64-bit number, so the range is checked before it goes into the address.
  if (port < 1 || port > 65535) return notReady(kCouldNotVerify);

  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + kReadinessPath;
  request.headers = {{kTokenHeader, token.text()}};
  request.deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  std::string body;
  const Status transfer = platform::httpGet(
      request,
      [&](const platform::HttpResponseHead& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view piece) {
        // Takes no more than still fits, so the body never passes the limit and the subtraction
        // cannot wrap. With 65,000 bytes held, 536 of the next piece are taken.
        body.append(piece.substr(0, kBodyLimit - body.size()));
        return body.size() < kBodyLimit;
      });
  // The status stays 0 until a response head arrives, so a transfer without one is refused too.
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

}  // namespace kb::updater
