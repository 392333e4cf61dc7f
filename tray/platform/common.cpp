// The rules every backend shares, written once: the PNG signature of tray icons, request-header
// checks, the form of HTTP errors and status texts, the errors the contract names, RFC 3339
// local time, whole-file writes.
// Built into kb_platform beside the backend's own files; portable code only.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/http_status.h"
#include "platform/desktop.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tray.h"

namespace kb::platform {

Status checkPngImage(const std::vector<std::uint8_t>& png) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The size test comes first because std::equal reads eight bytes from `png`, which a shorter or
  // empty image does not have.
  if (png.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return Status::Error("tray icon: the image is not a PNG file");
  }
  return Status::Ok();
}

// Stops at the first bad header. An empty name fails, an empty value passes; the error quotes the
// name but leaves the value out.
Status checkRequestHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    bool ok = !name.empty();
    for (char c : name) ok = ok && isTokenChar(c);
    // A CR or LF would end the header line early and turn the rest of the value into lines of its
    // own.
    for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) {
      return Status::Error(StatusCode::invalid_argument, "invalid request header \"" + name + "\"");
    }
  }
  return Status::Ok();
}

Status httpError(const HttpRequest& request, std::string_view what, StatusCode code) {
  std::string message = "GET " + request.url + ": ";
  message += what;
  return Status::Error(code, std::move(message));
}

Status httpDeadlineError(const HttpRequest& request) {
  return httpError(request, "deadline exceeded", StatusCode::deadline_exceeded);
}

Status httpIdleError(const HttpRequest& request) {
  // A request without an idle limit reads as 0 ms here instead of dereferencing an empty optional.
  const long long ms = request.idleTimeout ? request.idleTimeout->count() : 0;
  return httpError(request, "no data for " + std::to_string(ms) + " ms",
                   StatusCode::deadline_exceeded);
}

Status processFinishedError() {
  return Status::Error(StatusCode::failed_precondition, "process already finished");
}

Status instanceRunningError() {
  return Status::Error(StatusCode::already_exists, "Kestrelbay tray is already running");
}

bool isInstanceWord(const std::string& word) {
  if (word.empty() || word.size() > kMaxInstanceWord) return false;
  for (const char c : word) {
    // Compares byte ranges, so the locale plays no part and the bytes of a UTF-8 letter such as
    // "ö" fail.
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string HttpResponseHead::statusText() const {
  std::string text = std::to_string(status);
  // The server's own phrase wins. Status 404 with an empty reason gives "404 Not Found"; when
  // there is no standard phrase either, the text is the bare number without a trailing space.
  std::string_view phrase = reason.empty() ? std::string_view(httpReasonPhrase(status)) : reason;
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::string formatRfc3339(const LocalTime& t) {
  char text[96];
  // Six ints of at most 11 characters and five separators make 71, so the text fits the buffer and
  // `n` is its true length.
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  std::string out(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (t.offsetMinutes == 0) return out + "Z";
  // The sign is taken off before dividing: -330 gives 330, then 5 and 30, so "-05:30". Dividing
  // the negative value would put a second minus in the minutes, and -30 would lose its sign in the
  // hours.
  const int offset = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  n = std::snprintf(text, sizeof text, "%c%02d:%02d", t.offsetMinutes < 0 ? '-' : '+', offset / 60,
                    offset % 60);
  return out.append(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string localTimeRfc3339(std::chrono::system_clock::time_point t) {
  return formatRfc3339(localTime(t));
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  Result<std::unique_ptr<WritableFile>> file = openForTruncate(path, mode);
  if (!file) return file.status();
  Status written = (*file)->write(data);
  // Closes even after a failed write. The write's error is the one returned, as it came first;
  // otherwise close() decides, since data may reach the disk only then.
  Status closed = (*file)->close();
  return written.ok() ? closed : written;
}

}  // namespace kb::platform
