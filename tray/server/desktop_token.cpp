/*
 * Makes the token from system randomness and compares presented values with it.
 */
#include "server/desktop_token.h"

#include <cstdint>

#include "base/text.h"
#include "platform/system.h"

namespace kb {

Result<DesktopToken> DesktopToken::generate() {
  std::uint8_t raw[32];
  // Returning here keeps the unset bytes of raw from becoming a token.
  if (Status s = platform::randomBytes(raw, sizeof raw); !s.ok()) return s;
  return DesktopToken(base64UrlEncodeUnpadded(raw, sizeof raw));
}

bool DesktopToken::matches(std::string_view presented) const {
  return constantTimeEquals(presented, text_);
}

}  // namespace kb
