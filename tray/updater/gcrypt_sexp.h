// Shared by the signature check and the signing tool: libgcrypt s-expressions.
#pragma once

#include <gcrypt.h>

#include <memory>
#include <string_view>
#include <type_traits>

namespace kb::updater {

// Owns an s-expression.
struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;

// The message as pure Ed25519 signs it (no prehash).
inline gcry_error_t buildEddsaMessage(gcry_sexp_t* out, std::string_view message) {
  // A null pointer for an empty message would make libgcrypt fail.
  const char* bytes = message.empty() ? "" : message.data();
  return gcry_sexp_build(out, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         static_cast<int>(message.size()), bytes);
}

}  // namespace kb::updater
