#include "server/output_lines.h"

#include <algorithm>
#include <string>

namespace kb {

void readLines(platform::PipeReader& reader, const std::function<void(std::string_view)>& onLine) {
  std::string line;
  line.reserve(4096);
  char buffer[4096];
  bool pending = false;  // bytes after the last line feed
  for (;;) {
    const std::size_t n = reader.read(buffer, sizeof buffer);
    if (n == 0) break;
    std::string_view rest(buffer, n);
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view piece = rest.substr(0, feed);
      while (!piece.empty()) {
        // A full line is held until more of it comes: a carriage return right after it is kept
        // back (a line feed may still take it away), anything else sends the full line out, so
        // that an overlong line goes out in pieces.
        if (line.size() == kMaxLineBytes && piece.front() == '\r') {
          line.push_back('\r');
          piece.remove_prefix(1);
          pending = true;
          continue;
        }
        if (line.size() >= kMaxLineBytes) {
          onLine(std::string_view(line).substr(0, kMaxLineBytes));
          line.erase(0, kMaxLineBytes);
        }
        const std::size_t take = std::min(piece.size(), kMaxLineBytes - line.size());
        line.append(piece.data(), take);
        piece.remove_prefix(take);
        pending = true;
      }
      if (feed == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
      line.clear();
      pending = false;
      rest.remove_prefix(feed + 1);
    }
  }
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
  }
}

}  // namespace kb
