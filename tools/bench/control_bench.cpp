// kb-control-bench: figures of the control endpoint over loopback.
//
//  1. Throughput: GET /status with the right token, a new connection per request, from a load
//     client of its own (T threads x N requests, each connect, send, read to the end, close).
//     Side by side, in the same run, a minimal single-threaded loopback server that answers the
//     same bytes: the machine's loopback ceiling for this exchange.
//  2. Latency of P valid requests made one after another while M idle connections (connected,
//     sending nothing) are open, and with none open.
//  3. Floods of F connections that never finish a head: each sends a request line and holds
//     (partial heads), sends nothing (silent), or sends a byte a second (slow). For each: how
//     many of V valid POST /check requests, one after another, are answered, their median and
//     worst latency, and the process's threads and resident memory with the flood open.
//
//   kb-control-bench [--threads T] [--requests N] [--rounds R] [--idle M] [--probes P]
//                    [--flood F] [--valid V]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater/control_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kb::updater::ControlHooks;

constexpr char kToken[] = "YmVuY2htYXJrLXRva2VuLW9mLTQzLWNoYXJhY3RlcnM";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset rather than a FIN, so that neither side keeps the connection in TIME_WAIT
// and a long run does not run out of loopback ports.
void abortiveClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One request on a new connection: true when the reply, read to the end of the stream, is
// exactly `expected`. A read waits at most 10 s.
bool exchange(std::uint16_t port, const std::string& request, const std::string& expected) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string got;
  char buffer[1024];
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  abortiveClose(fd);
  return ok && got == expected;
}

// The loopback ceiling: one thread accepts, reads up to the end of the head, writes the reply
// and closes, one connection after another.
class MinimalServer {
 public:
  explicit MinimalServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      std::perror("minimal server");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~MinimalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::string head;
    char buffer[4096];
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      head.clear();
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  const std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Throughput {
  double perSecond = 0;
  double cpuMicros = 0;  // processor time of the whole process (clients and server) per request
  int failed = 0;
};

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Throughput load(std::uint16_t port, const std::string& request, const std::string& expected,
                int threads, int perThread) {
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  const double cpuBegin = processCpuSeconds();
  const auto begin = Clock::now();
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        if (!exchange(port, request, expected)) ++failed;
      }
    });
  }
  for (auto& c : clients) c.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const int total = threads * perThread;
  return {total / seconds, (processCpuSeconds() - cpuBegin) * 1e6 / total, failed.load()};
}

struct Latency {
  double medianMs = 0, maxMs = 0;
  int answered = 0;
};

Latency probe(std::uint16_t port, const std::string& request, const std::string& expected,
              int probes) {
  Latency out;
  std::vector<double> ms;
  for (int i = 0; i < probes; ++i) {
    const auto begin = Clock::now();
    if (exchange(port, request, expected)) ++out.answered;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  out.medianMs = median(ms);
  out.maxMs = *std::max_element(ms.begin(), ms.end());
  return out;
}

// A field of /proc/self/status ("Threads", "VmRSS"), as its number.
long procStatus(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

struct FloodFigure {
  Latency valid;
  std::size_t opened = 0, stillOpen = 0;
  long threads = 0, rssKiB = 0, baseRssKiB = 0;
};

// `count` connections that each send `opening`, and with `slow` a byte a second more, while
// `probes` valid requests are made one after another. The flood is opened first and the probes
// follow at once, well within the endpoint's head time limit (3 s).
FloodFigure flood(std::uint16_t port, int count, const std::string& opening, bool slow,
                  const std::string& request, const std::string& expected, int probes) {
  FloodFigure out;
  out.baseRssKiB = procStatus("VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0) continue;
    if (!opening.empty()) (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  out.opened = fds.size();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread trickle;
  if (slow) {
    trickle = std::thread([&] {
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop; })) {
        for (const int fd : fds) (void)::send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  out.valid = probe(port, request, expected, probes);
  out.threads = procStatus("Threads") - (slow ? 1 : 0);  // the trickling thread is ours
  out.rssKiB = procStatus("VmRSS");
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  if (trickle.joinable()) trickle.join();
  for (const int fd : fds) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++out.stillOpen;
    abortiveClose(fd);
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: kb-control-bench [--threads T] [--requests N] [--rounds R] [--idle M] "
               "[--probes P] [--flood F] [--valid V]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2, requests = 10000, rounds = 3, idle = 500, probes = 20, floodSize = 1000,
      valid = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    int* target = a == "--threads"    ? &threads
                  : a == "--requests" ? &requests
                  : a == "--rounds"   ? &rounds
                  : a == "--idle"     ? &idle
                  : a == "--probes"   ? &probes
                  : a == "--flood"    ? &floodSize
                  : a == "--valid"    ? &valid
                                      : nullptr;
    if (target == nullptr || i + 1 >= argc) return usage();
    *target = std::atoi(argv[++i]);
  }
  if (threads < 1 || requests < 1 || rounds < 1 || idle < 0 || probes < 1 || floodSize < 0 ||
      valid < 1) {
    return usage();
  }

  // The idle connections and the server's own descriptors together.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  ControlHooks hooks;
  hooks.status = [] {
    return kb::updater::PublicUpdateStatus{"current", "1.0.2", "1.0.2", std::nullopt};
  };
  hooks.requestCheck = [] {};
  hooks.requestInstall = [] { return kb::updater::InstallAnswer{}; };
  auto server = kb::updater::startControlServer(hooks, kb::DesktopToken(kToken));
  if (!server.ok()) {
    std::fprintf(stderr, "kb-control-bench: %s\n", server.message().c_str());
    return 1;
  }
  const std::uint16_t port = static_cast<std::uint16_t>(
      std::atoi((*server)->url().c_str() + std::strlen("http://127.0.0.1:")));
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Kestrelbay-Desktop-Token: " + kToken + "\r\n\r\n";
  const std::string reply =
      *kb::updater::answerControlRequest(request, hooks, kb::DesktopToken(kToken), 16 * 1024).reply;
  MinimalServer ceiling(reply);

  std::printf(
      "GET /status, a new connection per request, %d client threads x %d requests, "
      "median of %d rounds\n",
      threads, requests, rounds);
  std::vector<double> endpointRates, ceilingRates, endpointCpu, ceilingCpu;
  int failed = 0;
  (void)load(port, request, reply, threads, 500);  // warm-up
  (void)load(ceiling.port(), request, reply, threads, 500);
  for (int r = 0; r < rounds; ++r) {
    const Throughput e = load(port, request, reply, threads, requests);
    const Throughput c = load(ceiling.port(), request, reply, threads, requests);
    endpointRates.push_back(e.perSecond);
    ceilingRates.push_back(c.perSecond);
    endpointCpu.push_back(e.cpuMicros);
    ceilingCpu.push_back(c.cpuMicros);
    failed += e.failed + c.failed;
    std::printf("  round %d: control endpoint %8.0f req/s, loopback ceiling %8.0f req/s\n", r + 1,
                e.perSecond, c.perSecond);
  }
  const double endpoint = median(endpointRates), ceilingRate = median(ceilingRates);
  std::printf("control endpoint      %8.0f req/s\n", endpoint);
  std::printf("loopback ceiling      %8.0f req/s  (single-threaded server, same reply bytes)\n",
              ceilingRate);
  std::printf("ratio                 %8.2f\n", endpoint / ceilingRate);
  // Processor time is steadier than rates when other work shares the machine.
  std::printf("CPU per request       %8.1f us endpoint, %.1f us ceiling (clients included)\n",
              median(endpointCpu), median(ceilingCpu));
  std::printf("failed requests       %8d\n", failed);

  std::printf("\nlatency of %d valid requests, one after another\n", probes);
  const Latency quiet = probe(port, request, reply, probes);
  std::vector<int> idleFds;
  for (int i = 0; i < idle; ++i) {
    const int fd = connectTo(port);
    if (fd >= 0) idleFds.push_back(fd);
  }
  const Latency busy = probe(port, request, reply, probes);
  for (const int fd : idleFds) abortiveClose(fd);
  std::printf("  no idle connections     median %7.2f ms, max %7.2f ms, answered %d/%d\n",
              quiet.medianMs, quiet.maxMs, quiet.answered, probes);
  std::printf("  %3zu idle connections    median %7.2f ms, max %7.2f ms, answered %d/%d\n",
              idleFds.size(), busy.medianMs, busy.maxMs, busy.answered, probes);

  const std::string check = "POST /check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nX-Kestrelbay-Desktop-Token: " + kToken +
                            "\r\nContent-Length: 0\r\n\r\n";
  const std::string accepted =
      *kb::updater::answerControlRequest(check, hooks, kb::DesktopToken(kToken), 16 * 1024).reply;
  struct Shape {
    const char* name;
    std::string opening;
    bool slow;
  };
  const Shape shapes[] = {{"partial heads", "POST /check HTTP/1.1\r\n", false},
                          {"silent", "", false},
                          {"a byte a second", "P", true}};
  std::printf(
      "\n%d valid POST /check, one after another, while %d connections never finish a head\n",
      valid, floodSize);
  bool floodsMet = true;
  for (const Shape& shape : shapes) {
    const FloodFigure f = flood(port, floodSize, shape.opening, shape.slow, check, accepted, valid);
    std::printf(
        "  %-16s answered %2d/%d, median %7.2f ms, max %7.2f ms; flood %zu opened, %zu still open "
        "after; %ld threads, RSS %ld KiB (%+ld KiB)\n",
        shape.name, f.valid.answered, valid, f.valid.medianMs, f.valid.maxMs, f.opened, f.stillOpen,
        f.threads, f.rssKiB, f.rssKiB - f.baseRssKiB);
    floodsMet = floodsMet && f.valid.answered == valid && f.valid.maxMs <= 1000;
  }

  const bool met = endpoint >= 10000 && endpoint >= 0.5 * ceilingRate && failed == 0 &&
                   busy.medianMs <= 50 && busy.answered == probes && quiet.answered == probes &&
                   floodsMet;
  std::printf(
      "\ngoals (>= 10000 req/s, >= 0.5 x ceiling, median <= 50 ms with %d idle, every "
      "request answered, under each flood every valid request answered within 1 s): %s\n",
      idle, met ? "met" : "NOT met");
  (*server)->close();
  return 0;
}
