// HTTP client with libcurl's easy interface (platform/http.h), run in a helper process.
//
// httpGet starts this program again with kHelperArgument, hands it the request on its standard
// input and reads the answer from its standard output as frames (a type byte, a 64-bit length,
// the bytes): 'H' the final head ("<code>\n<reason>"), 'D' a piece of the body, then one of 'K'
// (done) or 'E' (failed: the message). The handlers run in the calling thread of this process;
// one that returns false ends the helper at once. The helper ends with this process (parent death
// signal), and this process waits for it on every path, so none outlives a request.
//
// libcurl is loaded only in the helper: with the libraries it pulls in (TLS, Kerberos, LDAP and
// more) it costs about 12 ms of start-up and most of a megabyte of private memory (their
// relocated data), which the long-running program then never pays.
//
// The transfer itself runs in the helper: http_curl_posix.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform_posix/http_posix_internal.h"
#include "platform_posix/util_posix.h"

namespace kb::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kHelperArgument[] = "--kestrelbay-http-helper";
// The pipe from the helper holds this much, so the helper rarely waits for this process.
constexpr int kPipeSize = 1024 * 1024;
// Each read from that pipe takes up to this much: a quarter of it keeps the read calls few and
// the memory they need small.
constexpr std::size_t kReadSize = 256 * 1024;
// The helper keeps the request's time limits itself; this process gives it this much longer
// before it ends it and reports the limit.
constexpr auto kHelperGrace = std::chrono::seconds(2);
constexpr std::size_t kMaxRequest = 1024 * 1024;  // the encoded request the helper accepts
constexpr std::size_t kMaxTextFrame = 64 * 1024;  // a head or an error message

// ---- The helper process ----

// The request travels as fields, each its length in decimal, a new line, and its bytes: the
// asking process's id, the URL, the milliseconds left until the deadline and the idle limit
// (each empty when there is none), "1" when redirects are followed (else "0"), the number of
// headers, then each header's name and value.
void putField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += '\n';
  out += field;
}

std::string encodeRequest(const HttpRequest& request,
                          std::optional<std::chrono::milliseconds> left) {
  std::string out;
  putField(out, std::to_string(::getpid()));
  putField(out, request.url);
  putField(out, left ? std::to_string(left->count()) : "");
  putField(out, request.idleTimeout ? std::to_string(request.idleTimeout->count()) : "");
  putField(out, request.followRedirects ? "1" : "0");
  putField(out, std::to_string(request.headers.size()));
  for (const auto& [name, value] : request.headers) {
    putField(out, name);
    putField(out, value);
  }
  return out;
}

// The next field of `in`; nothing when `in` ends or is garbled.
std::optional<std::string> takeField(std::string_view& in) {
  const std::size_t newline = in.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> size = parseInt64(in.substr(0, newline));
  in.remove_prefix(newline + 1);
  if (!size || *size < 0 || static_cast<std::uint64_t>(*size) > in.size()) return std::nullopt;
  std::string field(in.substr(0, static_cast<std::size_t>(*size)));
  in.remove_prefix(static_cast<std::size_t>(*size));
  return field;
}

// A field that holds a count: nothing when garbled; `empty` when the field is empty.
std::optional<std::int64_t> takeCount(std::string_view& in, std::optional<std::int64_t> empty) {
  const std::optional<std::string> field = takeField(in);
  if (!field) return std::nullopt;
  if (field->empty()) return empty;
  const std::optional<std::int64_t> value = parseInt64(*field);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

struct HelperRequest {
  pid_t parent = 0;
  HttpRequest request;
};

std::optional<HelperRequest> decodeRequest(std::string_view in) {
  constexpr std::int64_t kNone = -1;
  HelperRequest out;
  const std::optional<std::int64_t> parent = takeCount(in, std::nullopt);
  std::optional<std::string> url = takeField(in);
  const std::optional<std::int64_t> left = takeCount(in, kNone);
  const std::optional<std::int64_t> idle = takeCount(in, kNone);
  const std::optional<std::int64_t> follow = takeCount(in, std::nullopt);
  const std::optional<std::int64_t> headers = takeCount(in, std::nullopt);
  if (!parent || !url || !left || !idle || !follow || *follow > 1 || !headers) return std::nullopt;
  out.parent = static_cast<pid_t>(*parent);
  out.request.url = std::move(*url);
  if (*left != kNone) out.request.deadline = Clock::now() + std::chrono::milliseconds(*left);
  if (*idle != kNone) out.request.idleTimeout = std::chrono::milliseconds(*idle);
  out.request.followRedirects = *follow == 1;
  for (std::int64_t i = 0; i < *headers; ++i) {
    std::optional<std::string> name = takeField(in);
    std::optional<std::string> value = takeField(in);
    if (!name || !value) return std::nullopt;
    out.request.headers.emplace_back(std::move(*name), std::move(*value));
  }
  if (!in.empty()) return std::nullopt;
  return out;
}

// The answer's frames: a type, the payload's length (8 bytes, this machine's order: both ends
// are this program), the payload.
constexpr char kHeadFrame = 'H';
constexpr char kDataFrame = 'D';
constexpr char kDoneFrame = 'K';
constexpr char kFailedFrame = 'E';
constexpr std::size_t kFrameHeader = 1 + sizeof(std::uint64_t);

// Writes one frame to standard output; false once the asking process has stopped reading.
bool writeFrame(char type, std::string_view payload) {
  char header[kFrameHeader];
  header[0] = type;
  const std::uint64_t size = payload.size();
  std::memcpy(header + 1, &size, sizeof size);
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

// A failed frame's payload: the error's kind as one byte, then its message.
bool writeFailedFrame(const Status& error) {
  return writeFrame(kFailedFrame, static_cast<char>(error.code()) + error.message());
}

// The error that a failed frame's payload carries; nullopt when its first byte is no error's kind
// (StatusCode::internal is the last one).
std::optional<Status> readFailedFrame(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  const auto code = static_cast<StatusCode>(static_cast<unsigned char>(payload.front()));
  if (code <= StatusCode::ok || code > StatusCode::internal) return std::nullopt;
  return Status::Error(code, std::string(payload.substr(1)));
}

int serveOneRequest() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  std::string input;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(chunk, static_cast<std::size_t>(n));
    if (input.size() > kMaxRequest) break;
  }
  std::optional<HelperRequest> asked =
      input.size() <= kMaxRequest ? decodeRequest(input) : std::nullopt;
  if (!asked) {
    writeFailedFrame(
        Status::Error(StatusCode::internal, "the HTTP helper received a garbled request"));
    return 2;
  }
  // Ends with the process that asked, however that one ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != asked->parent) return 1;

  const Status result = curlGet(
      asked->request,
      [](const HttpResponseHead& head) {
        return writeFrame(kHeadFrame, std::to_string(head.status) + "\n" + head.reason);
      },
      [](std::string_view piece) { return writeFrame(kDataFrame, piece); });
  if (result.ok()) {
    writeFrame(kDoneFrame, "");
  } else {
    writeFailedFrame(result);
  }
  return 0;
}

// ---- The asking side ----

// A started helper, ended (killed if still there) and waited for when this goes.
class Helper {
 public:
  Helper(std::unique_ptr<Process> process, posix::UniqueFd answer)
      : process_(std::move(process)), answer_(std::move(answer)) {}
  Helper(Helper&& other) noexcept = default;
  Helper& operator=(Helper&&) = delete;
  Helper(const Helper&) = delete;
  ~Helper() {
    answer_.reset();
    if (!process_) return;
    (void)process_->terminate(1);
    (void)process_->wait();
  }
  int answer() const { return answer_.get(); }

 private:
  std::unique_ptr<Process> process_;
  posix::UniqueFd answer_;
};

Status helperError(const HttpRequest& request, std::string_view what, int err) {
  return httpError(request, std::string(what) + ": " + posix::errnoText(err));
}

// Starts the helper as every child is started (launchProcess: only its standard descriptors
// reach it, every signal at its default) and hands it the request on its standard input: the
// request's headers, the desktop token among them, are on neither its command line nor in its
// environment.
Result<Helper> startHelper(const HttpRequest& request,
                           std::optional<std::chrono::milliseconds> left) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return helperError(request, "the HTTP helper could not be started", errno);
  }
  posix::UniqueFd outRead(out[0]);
  posix::UniqueFd outWrite(out[1]);
  (void)::fcntl(outRead.get(), F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only costs wake-ups
  // This end only: the helper writes with blocking writes.
  if (::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) != 0) {
    return helperError(request, "the HTTP helper could not be started", errno);
  }
  Result<StdinPipe> in = createStdinPipe();
  if (!in) return httpError(request, "the HTTP helper could not be started: " + in.message());
  std::unique_ptr<PipeWriter> answerEnd = posix::adoptPipeWriter(std::move(outWrite));

  LaunchOptions options;
  options.executable = "/proc/self/exe";
  options.args = {kHelperArgument};
  options.stdinPipe = in->reader.get();
  options.stdoutPipe = answerEnd.get();
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  if (!process) {
    return httpError(request, "the HTTP helper could not be started: " + process.message());
  }
  Helper helper(std::move(*process), std::move(outRead));
  if (Status s = in->writer->write(encodeRequest(request, left)); !s) {
    return httpError(request, "the HTTP helper did not take the request: " + s.message());
  }
  in->writer->close();
  return helper;
}

// Reads the helper's answer and hands it to the handlers.
Status readAnswer(const HttpRequest& request, Helper& helper, const HttpHeadHandler& onHead,
                  const HttpDataHandler& onData) {
  std::optional<Clock::time_point> limit;
  if (request.deadline) limit = *request.deadline + kHelperGrace;
  Clock::time_point lastActivity = Clock::now();
  // Not zeroed: a small answer (the update feed) touches only the pages it fills.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  char header[kFrameHeader];
  std::size_t headerHave = 0;
  std::uint64_t payloadLeft = 0;
  std::string text;  // the payload of a head or of an error message

  for (;;) {
    int timeoutMs = -1;
    std::optional<Clock::time_point> wake = limit;
    bool idleFirst = false;
    if (request.idleTimeout) {
      const Clock::time_point idleEnd = lastActivity + *request.idleTimeout + kHelperGrace;
      if (!wake || idleEnd < *wake) {
        wake = idleEnd;
        idleFirst = true;
      }
    }
    if (wake) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
      if (wait.count() <= 0) {
        return idleFirst ? httpIdleError(request) : httpDeadlineError(request);
      }
      timeoutMs = static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
    }
    // Read first and wait only when nothing is there: while the body streams, one system call
    // per piece.
    const ssize_t n = ::read(helper.answer(), buffer.get(), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return helperError(request, "reading the HTTP helper", errno);
      pollfd ready{helper.answer(), POLLIN, 0};
      if (::poll(&ready, 1, timeoutMs) < 0 && errno != EINTR) {
        return helperError(request, "reading the HTTP helper", errno);
      }
      continue;
    }
    if (n == 0) return httpError(request, "the HTTP helper ended without an answer");
    lastActivity = Clock::now();

    std::string_view bytes(buffer.get(), static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      if (headerHave < kFrameHeader) {
        const std::size_t take = std::min(kFrameHeader - headerHave, bytes.size());
        std::memcpy(header + headerHave, bytes.data(), take);
        headerHave += take;
        bytes.remove_prefix(take);
        if (headerHave < kFrameHeader) break;
        std::memcpy(&payloadLeft, header + 1, sizeof payloadLeft);
        text.clear();
        const char type = header[0];
        const bool known =
            type == kHeadFrame || type == kDataFrame || type == kDoneFrame || type == kFailedFrame;
        if (!known || (type != kDataFrame && payloadLeft > kMaxTextFrame)) {
          return httpError(request, "the HTTP helper's answer is garbled");
        }
      } else {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, bytes.size()));
        if (header[0] == kDataFrame) {
          if (take > 0 && onData && !onData(bytes.substr(0, take))) return Status::Ok();
        } else {
          text.append(bytes.substr(0, take));
        }
        payloadLeft -= take;
        bytes.remove_prefix(take);
      }
      if (headerHave < kFrameHeader || payloadLeft > 0) continue;
      // A whole frame.
      headerHave = 0;
      switch (header[0]) {
        case kHeadFrame: {
          const std::size_t newline = text.find('\n');
          const std::optional<std::int64_t> code = parseInt64(text.substr(0, newline));
          if (newline == std::string::npos || !code) {
            return httpError(request, "the HTTP helper's answer is garbled");
          }
          HttpResponseHead head;
          head.status = static_cast<int>(*code);
          head.reason = text.substr(newline + 1);
          if (onHead && !onHead(head)) return Status::Ok();
          break;
        }
        case kDoneFrame:
          return Status::Ok();
        case kFailedFrame:
          if (std::optional<Status> failed = readFailedFrame(text)) return *std::move(failed);
          return httpError(request, "the HTTP helper's answer is garbled");
        default:
          break;
      }
    }
  }
}

}  // namespace

Status httpGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData) {
  if (Status s = checkRequestText(request); !s) return s;
  std::optional<std::chrono::milliseconds> left;
  if (request.deadline) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
    if (left->count() <= 0) return httpDeadlineError(request);
  }
  Result<Helper> helper = startHelper(request, left);
  if (!helper) return helper.status();
  return readAnswer(request, *helper, onHead, onData);
}

std::optional<int> runHttpHelper(int argc, char** argv) {
  if (argc != 2 || argv == nullptr || argv[1] == nullptr ||
      std::strcmp(argv[1], kHelperArgument) != 0) {
    return std::nullopt;
  }
  return serveOneRequest();
}

}  // namespace kb::platform
