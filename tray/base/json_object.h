// The one reader of outside JSON objects (the configuration file, the update feed, the library
// server's replies), under the rules they share: the document's first value is read as it
// streams, without building a document; its members' keys match without regard to letter case
// (foldJsonKey); a key given twice takes its later value, because every member reaches the
// reader in order; what lies inside a member's object or array is skipped unless the reader asks
// for an array's elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace kb {

enum class JsonKind { null, boolean, integer, number, string, object, array };

// A member's value, an element of an array whose elements were asked for, or a document's first
// value that is no object. An object or array carries only its kind.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  bool boolean = false;         // kind boolean
  std::int64_t integer = 0;     // kind integer: a whole number in the signed 64-bit range, written
                                // without fraction or exponent (any other number is kind number)
  std::string* text = nullptr;  // kind string: the decoded text, which the reader may move from
};

// What the reader does after a member.
enum class JsonNext {
  go_on,     // the next member (an object's or array's contents are skipped)
  elements,  // for an array: its elements go to element(), one by one
  refuse,    // the document is refused (see JsonObjectReader::refuse)
};

// Takes the members of the object. The default reader of anything but an object accepts it and
// takes nothing from it.
class JsonObjectReader {
 public:
  virtual ~JsonObjectReader() = default;

  // The document's first value is `value`, not an object. False refuses the document.
  virtual bool notAnObject(const JsonValue& value);
  // A member: its key as written, the same folded (foldJsonKey), its value.
  virtual JsonNext member(std::string_view key, std::string_view foldedKey, JsonValue& value) = 0;
  // An element of an array that member() asked for. An element that is an object or array comes
  // with its kind only; its contents are skipped. False refuses the document.
  virtual bool element(JsonValue& value);

  // Why the document was refused, as the reader said through refuse(); empty when it said nothing.
  const std::string& refusal() const { return refusal_; }

 protected:
  // Refuses the document with a reason that readJsonObject() gives as its error.
  JsonNext refuse(std::string reason) {
    refusal_ = std::move(reason);
    return JsonNext::refuse;
  }

 private:
  std::string refusal_;
};

// What may follow the first value.
enum class JsonRest {
  anything,     // nothing after the first value is looked at
  white_space,  // only white space, else a syntax error
};

// Reads the first JSON value of `text` into `reader`. Fails with kind invalid_argument: with the
// reader's refusal (its reason, or "unreadable JSON" when it gave none), or on a syntax error
// with "malformed JSON at byte N: <the parser's explanation>".
Status readJsonObject(std::string_view text, JsonObjectReader& reader, JsonRest rest);

}  // namespace kb
