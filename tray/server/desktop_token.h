// The desktop token: the per-run secret that the library server receives in its environment and
// that both directions of their talk carry in one header, the tray's readiness query and every
// request to the control endpoint. The app makes it once, before anything that uses it starts,
// and hands copies to the supervisor (the server's environment, the readiness query) and to the
// control endpoint (the check of each request). Nothing else makes one.
//
// Threads: immutable once made; copies are independent and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kb {

// The header that carries the token, both ways.
inline constexpr char kTokenHeader[] = "X-Kestrelbay-Desktop-Token";
// The server's environment variable that holds it.
inline constexpr char kTokenVariable[] = "KESTRELBAY_DESKTOP_TOKEN";

class DesktopToken {
 public:
  // 32 random bytes from the system's generator in unpadded base64url (43 characters); fails
  // only when the system gives no random bytes.
  static Result<DesktopToken> generate();
  // A token of the given text, for a fixture or a tool that speaks to a server of its own.
  explicit DesktopToken(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  // Whether a presented value is this token; takes the same time wherever the two differ.
  bool matches(std::string_view presented) const;

 private:
  std::string text_;
};

}  // namespace kb
