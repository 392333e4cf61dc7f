#include "server/output_lines.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/server/chunk_pipe.h"

namespace kb {
namespace {

TEST(ReadLines, SplitsOutputIntoLogLines) {
  const std::string max(kMaxLineBytes, 'x');
  struct Case {
    std::deque<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\r\nb\n"}, {"a", "b"}},
      {{"a\rb\r\r\n"}, {"a\rb\r"}},  // only the last carriage return before the line feed goes
      {{"\n\n"}, {"", ""}},
      {{"tail"}, {"tail"}},
      {{"tail\r"}, {"tail"}},
      {{"one\ntw", "o\nthr", "ee"}, {"one", "two", "three"}},
      {{max + "\n"}, {max}},
      {{max + "yz\nnext\n"}, {max, "yz", "next"}},
      // A full line's line end, whole or cut between reads, makes no empty line of its own.
      {{max + "\r\nnext\n"}, {max, "next"}},
      {{max + "\r", "\nnext"}, {max, "next"}},
      {{max + "\r"}, {max}},
      {{max + "\r\r\n"}, {max, "\r"}},
      {{max + "\rz\n"}, {max, "\rz"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    test::ChunkPipe pipe(c.chunks);
    std::vector<std::string> got;
    readLines(pipe, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kb
