/*
 * Turns the parser's event stream into calls on a JsonObjectReader, without building a document.
 * ObjectEvents tracks nesting depth to tell members and requested elements from contents to skip,
 * and a false return from a handler stops the parse. readJsonObject() runs the parse and turns a
 * stop into a Status, from either the syntax error kept in ObjectEvents or the refusal kept in the
 * reader. Both objects therefore have to outlive the parse.
 */
#include "base/json_object.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"

namespace kb {
namespace {

using json = nlohmann::json;

JsonValue ofKind(JsonKind kind) {
  JsonValue value;
  value.kind = kind;
  return value;
}

// Follows the parser's events. Depth 0 is the top level, the object's members live at depth 1,
// the elements of an array the reader asked for at depth 2; everything else is skipped.
class ObjectEvents final : public json::json_sax_t {
 public:
  explicit ObjectEvents(JsonObjectReader& reader) : reader_(reader) {}

  std::optional<std::string> syntaxError;

  bool null() override { return scalar({}); }
  bool boolean(bool v) override {
    JsonValue value = ofKind(JsonKind::boolean);
    value.boolean = v;
    return scalar(value);
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative whole numbers as unsigned. Up to 9223372036854775807 they
    // fit and become kind integer; 9223372036854775808 would turn negative in the cast, so it is
    // passed on as kind number without a value.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(ofKind(JsonKind::number));
    }
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(ofKind(JsonKind::number));
  }
  bool string(string_t& text) override {
    JsonValue value = ofKind(JsonKind::string);
    value.text = &text;
    return scalar(value);
  }
  bool binary(binary_t&) override { return false; }  // not part of JSON text

  bool start_object(std::size_t) override { return open(JsonKind::object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonKind::array); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // The key is kept because its value arrives in a later event. Keys of nested objects come at
    // depth 2 or more and must not overwrite it.
    if (depth_ == 1 && isObject_) {
      key_ = name;
      foldedKey_ = foldJsonKey(name);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " prefix; keep its explanation.
    std::string what = ex.what();
    if (const std::size_t close = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    syntaxError = "malformed JSON at byte " + std::to_string(position) + ": " + what;
    return false;
  }

 private:
  bool integer(std::int64_t v) {
    JsonValue value = ofKind(JsonKind::integer);
    value.integer = v;
    return scalar(value);
  }

  bool scalar(JsonValue value) {
    if (depth_ == 0) return reader_.notAnObject(value);
    // A scalar has no elements, so the answer `elements` counts as go_on here.
    if (depth_ == 1 && isObject_)
      return reader_.member(key_, foldedKey_, value) != JsonNext::refuse;
    if (depth_ == 2 && inElements_) return reader_.element(value);
    return true;
  }

  // Handles the container at the depth it stands in, then steps inside. For {"l": [1, [2]]}, "l"
  // is a member at depth 1, while 1 and the inner array are elements at depth 2; the 2 sits at
  // depth 3 and is skipped.
  bool open(JsonKind kind) {
    JsonValue value = ofKind(kind);
    if (depth_ == 0) {
      if (kind == JsonKind::object) {
        isObject_ = true;
      } else if (!reader_.notAnObject(value)) {
        return false;
      }
    } else if (depth_ == 1 && isObject_) {
      const JsonNext next = reader_.member(key_, foldedKey_, value);
      if (next == JsonNext::refuse) return false;
      inElements_ = next == JsonNext::elements && kind == JsonKind::array;
    } else if (depth_ == 2 && inElements_) {
      if (!reader_.element(value)) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    // Back at depth 1 the member's array has ended. Closing a container nested in it returns to
    // depth 2 and keeps the flag, so later elements still go to the reader.
    if (depth_ == 1) inElements_ = false;
    return true;
  }

  JsonObjectReader& reader_;
  int depth_ = 0;
  bool isObject_ = false;    // the first value is an object
  bool inElements_ = false;  // the array at depth 1 that is open hands its elements on
  std::string key_;
  std::string foldedKey_;
};

}  // namespace

bool JsonObjectReader::notAnObject(const JsonValue&) { return true; }

bool JsonObjectReader::element(JsonValue&) { return true; }

Status readJsonObject(std::string_view text, JsonObjectReader& reader, JsonRest rest) {
  ObjectEvents events(reader);
  if (json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json,
                      /*strict=*/rest == JsonRest::white_space)) {
    return Status::Ok();
  }
  // A refusal stops the parse without a parse_error() event, so an unset syntaxError means that
  // the reader stopped it.
  if (events.syntaxError) return Status::Error(StatusCode::invalid_argument, *events.syntaxError);
  return Status::Error(StatusCode::invalid_argument,
                       reader.refusal().empty() ? "unreadable JSON" : reader.refusal());
}

}  // namespace kb
