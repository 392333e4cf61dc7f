// Server output for the tests of its readers, without a server: an in-memory pipe. Test programs
// only.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "platform/process.h"

namespace kb::test {

// An in-memory pipe that hands out its chunks one read at a time.
class ChunkPipe : public platform::PipeReader {
 public:
  explicit ChunkPipe(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    const std::size_t n = std::min(size, c.size());
    std::copy_n(c.data(), n, buffer);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  void cancel() override {}

 private:
  std::deque<std::string> chunks_;
};

}  // namespace kb::test
