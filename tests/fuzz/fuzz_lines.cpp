// Fuzz target "lines": the server output splitter (readLines), fed through a pipe of its own that
// hands the text out in chunks chosen by the input. Input layout:
//   byte 0                 k: how many chunk sizes follow (k % 16)
//   next k bytes           the sizes of the first k reads: V below 128 gives V + 1 bytes,
//                          above that (V - 127) * 512 bytes; later reads take what is asked
//   the rest               the text; 0xFF HI LO C stands for HI * 256 + LO copies of byte C,
//                          so that short inputs reach lines of any length
// Joining the lines must give back the text, less the line-feed rules: each line is followed in
// the text by LF, by CR LF (the CR dropped), by a CR at the very end, or by the end itself; a
// line of exactly kMaxLineBytes may also be followed by the rest of its text line; a line is
// never longer than kMaxLineBytes nor holds an LF, and the last line of a text that ends with LF
// is the one before it (no empty line is made up at the end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "server/output_lines.h"

namespace {

// Enough for a few lines of kMaxLineBytes; more only slows the search down.
constexpr std::size_t kMaxText = 256 * 1024;

class ChunkedPipe final : public kb::platform::PipeReader {
 public:
  ChunkedPipe(std::string_view text, std::vector<std::size_t> sizes)
      : text_(text), sizes_(std::move(sizes)) {}

  std::size_t read(char* buffer, std::size_t size) override {
    if (cancelled_ || text_.empty()) return 0;
    std::size_t chunk = size;
    if (turn_ < sizes_.size()) {
      const std::size_t v = sizes_[turn_++];
      chunk = v < 128 ? v + 1 : (v - 127) * 512;
    }
    const std::size_t n = std::min({size, chunk, text_.size()});
    std::memcpy(buffer, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }
  void cancel() override { cancelled_ = true; }

 private:
  std::string_view text_;
  std::vector<std::size_t> sizes_;
  std::size_t turn_ = 0;
  bool cancelled_ = false;
};

// Where the separator after a line ends, or npos when the text at `at` cannot follow the line.
std::size_t afterSeparator(std::string_view text, std::size_t at, std::string_view line) {
  const bool full = line.size() == kb::kMaxLineBytes;
  const std::string_view rest = text.substr(at);
  if (rest.substr(0, 2) == "\r\n") return at + 2;
  if (rest == "\r") return at + 1;
  if (!rest.empty() && rest.front() == '\n') {
    // A CR right before the LF belongs to the separator, never to the line.
    if (!line.empty() && line.back() == '\r') return std::string_view::npos;
    if (line.empty() && at > 0 && text[at - 1] == '\r') return std::string_view::npos;
    return at + 1;
  }
  if (rest.empty()) {
    // A last line without LF: it holds something, and its trailing CR has gone.
    if (line.empty() || line.back() == '\r') return std::string_view::npos;
    return at;
  }
  return full ? at : std::string_view::npos;  // only a full line is cut where nothing ends it
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t pos = 0;
  const std::size_t count = std::min<std::size_t>(data[pos++] % 16, size - 1);
  std::vector<std::size_t> sizes(data + pos, data + pos + count);
  pos += count;

  // Kept from one input to the next: a large buffer made anew each time costs more than the run.
  static std::string text;
  text.clear();
  while (pos < size && text.size() < kMaxText) {
    if (data[pos] == 0xFF && pos + 3 < size) {
      text.append(data[pos + 1] * 256 + data[pos + 2], static_cast<char>(data[pos + 3]));
      pos += 4;
    } else {
      text.push_back(static_cast<char>(data[pos++]));
    }
  }

  // Each line is checked against the text as it comes: where it starts, then its separator.
  ChunkedPipe pipe(text, std::move(sizes));
  std::size_t at = 0;
  kb::readLines(pipe, [&](std::string_view line) {
    FUZZ_CHECK(line.size() <= kb::kMaxLineBytes);
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    FUZZ_CHECK(std::string_view(text).substr(at, line.size()) == line);
    at = afterSeparator(text, at + line.size(), line);
    FUZZ_CHECK(at != std::string_view::npos);
  });
  FUZZ_CHECK(at == text.size());
  return 0;
}
