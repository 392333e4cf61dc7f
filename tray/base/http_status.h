// The standard reason phrases of HTTP status codes (RFC 9110).
#pragma once

namespace kb {

// "Not Found" for 404; the empty text for a code without a standard phrase.
const char* httpReasonPhrase(int code);

}  // namespace kb
