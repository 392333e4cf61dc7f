/*
 * Runs short documents through readJsonObject() with two small readers. Recorder accepts
 * everything and writes the calls it gets into one string, so a single comparison checks their
 * order, kinds and folded keys. Refuser stops the parse, with or without a reason, to show which
 * message reaches the caller.
 */
#include "base/json_object.h"

#include <gtest/gtest.h>

#include <string>

namespace kb {
namespace {

const char* kindName(JsonKind kind) {
  // Indexed by the enum's value, so the names must stand in the order of JsonKind.
  static constexpr const char* kNames[] = {"null",   "boolean", "integer", "number",
                                           "string", "object",  "array"};
  return kNames[static_cast<int>(kind)];
}

// Writes down what reaches it, one word per call: "key:kind" for a member (the folded key),
// "[kind" for an element, "!kind" for a first value that is no object. Asks for the elements of
// every array member.
class Recorder final : public JsonObjectReader {
 public:
  std::string seen;

  bool notAnObject(const JsonValue& value) override {
    note(std::string("!") + kindName(value.kind));
    return true;
  }
  JsonNext member(std::string_view, std::string_view key, JsonValue& value) override {
    note(std::string(key) + ":" + kindName(value.kind));
    // Objects get go_on, which is why the members inside "o" leave no word in the expected text.
    return value.kind == JsonKind::array ? JsonNext::elements : JsonNext::go_on;
  }
  bool element(JsonValue& value) override {
    note(std::string("[") + kindName(value.kind));
    return true;
  }

 private:
  void note(const std::string& word) { seen += (seen.empty() ? "" : " ") + word; }
};

TEST(JsonObject, HandsOnMembersInOrderWithFoldedKeys) {
  // The escaped bytes in the second case are the long s (U+017F) and the Kelvin sign (U+212A),
  // which fold to plain "s" and "k". In the third, the positive number is one above the signed
  // 64-bit maximum and the negative one is exactly the minimum, so only the latter stays an
  // integer.
  const struct {
    const char* text;
    const char* seen;
  } cases[] = {
      {R"({"A": 1, "a": 2.5, "B": "x", "c": null, "d": true})",
       "a:integer a:number b:string c:null d:boolean"},
      {"{\"\xC5\xBFize\": 1, \"\xE2\x84\xAAind\": 2}", "size:integer kind:integer"},
      {R"({"big": 9223372036854775808, "small": -9223372036854775808})",
       "big:number small:integer"},
      // Nested members are skipped; an array's elements come one by one, containers by kind.
      {R"({"o": {"x": 1, "y": [2]}, "l": [1, "s", [3, 4], {"z": 5}], "after": 0})",
       "o:object l:array [integer [string [array [object after:integer"},
      {"[1, {\"a\": 2}]", "!array"},
      {"\"text\"", "!string"},
      {"null", "!null"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, because `seen` only grows.
    Recorder recorder;
    EXPECT_TRUE(readJsonObject(c.text, recorder, JsonRest::anything).ok()) << c.text;
    EXPECT_EQ(recorder.seen, c.seen) << c.text;
  }
}

TEST(JsonObject, WhatMayFollowTheFirstValue) {
  // "{} x" appears under both rules: the same text fails or passes by `rest` alone.
  const struct {
    const char* text;
    JsonRest rest;
    bool ok;
  } cases[] = {
      {"{} \r\n\t", JsonRest::white_space, true}, {"{} x", JsonRest::white_space, false},
      {"{} {}", JsonRest::white_space, false},    {"{} x", JsonRest::anything, true},
      {"{}]\x01", JsonRest::anything, true},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_EQ(readJsonObject(c.text, recorder, c.rest).ok(), c.ok) << c.text;
  }
}

TEST(JsonObject, ErrorsSayWhyWithKindInvalidArgument) {
  class Refuser final : public JsonObjectReader {
   public:
    JsonNext member(std::string_view key, std::string_view, JsonValue&) override {
      // Returns the enum value directly, bypassing refuse(), so refusal() stays empty and the
      // general message is used.
      if (key == "quiet") return JsonNext::refuse;
      return key == "bad" ? refuse("bad is refused") : JsonNext::go_on;
    }
  };
  // The last text is nine bytes long, so the parser misses the next key at byte 10, just past the
  // end.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"ok": 1, "bad": 2})", "bad is refused"},
      {R"({"quiet": 1})", "unreadable JSON"},
      {R"({"ok": 1,)",
       "malformed JSON at byte 10: parse error at line 1, column 10: syntax error while parsing "
       "object key - unexpected end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    Refuser refuser;
    const Status s = readJsonObject(c.text, refuser, JsonRest::anything);
    EXPECT_EQ(s.code(), StatusCode::invalid_argument) << c.text;
    EXPECT_EQ(s.message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kb
