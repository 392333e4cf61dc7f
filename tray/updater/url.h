// URL references (RFC 3986): split into their components and checked against the grammar.
// Nothing is decoded or normalised: every component is returned as written, so callers compare
// exactly what the text says (a percent-encoded host is not the host it would decode to).
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kb::updater {

struct Url {
  // Empty for a relative reference. Compare it without regard to letter case.
  std::string scheme;
  // True when the reference has an authority ("//" after the scheme, or at the start).
  bool hasAuthority = false;
  // The part of the authority before "@"; nullopt when there is no "@".
  std::optional<std::string> userinfo;
  // As written, including the square brackets of an IP literal. Empty without an authority.
  std::string host;
  // The digits after the host's ":"; "" for a colon with no digits, nullopt for no colon.
  std::optional<std::string> port;
  std::string path;
  // After "?" / "#", without the mark; nullopt when the mark is absent.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The host without the square brackets of an IP literal ("[::1]" -> "::1").
  std::string_view hostName() const;
};

// Parses a URI reference: an absolute URI ("https://example.org/a?b#c") or a relative reference
// ("/a", "a/b", "//host/a", ""). Fails on any character or form the grammar does not allow:
// blanks, control characters, non-ASCII bytes, a bad percent escape, a port that is not all
// digits, a malformed IP literal, or a colon in the first segment of a relative path.
Result<Url> parseUrl(std::string_view text);

}  // namespace kb::updater
