// Small HTTP rules that the program's HTTP server and its clients share: the standard reason
// phrases of status codes (RFC 9110), token characters, loopback addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kb {

// "Not Found" for 404; the empty text for a code without a standard phrase.
const char* httpReasonPhrase(int code);

// An RFC 9110 token character, of which methods and header names are made: an ASCII letter or
// digit, or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// "http://127.0.0.1:<port><path>", the address of a server on this machine's loopback interface.
std::string loopbackUrl(std::int64_t port, std::string_view path = {});

}  // namespace kb
