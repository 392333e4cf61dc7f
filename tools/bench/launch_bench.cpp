// kb-launch-bench: the supervisor's own cost of a server launch.
//
// Launches the fake library server N times through the supervisor and, for each launch,
// compares the time from start() to the "running" callback with the server's own time from
// entering main() to writing its readiness line (which it reports in a file). The difference is
// what the tray adds: process creation, pipe reading and the state change. Prints medians.
//
//   kb-launch-bench --fake-server PATH [--launches N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "fixtures/lib/fake_runtime.h"
#include "main/app.h"
#include "server/supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fake;
  int launches = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fake-server" && i + 1 < argc) {
      fake = argv[++i];
    } else if (a == "--launches" && i + 1 < argc) {
      launches = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kb-launch-bench --fake-server PATH [--launches N]\n");
      return 2;
    }
  }
  if (fake.empty() || launches < 1) {
    std::fprintf(stderr, "usage: kb-launch-bench --fake-server PATH [--launches N]\n");
    return 2;
  }

  std::vector<double> total, server, overhead;
  for (int i = 0; i < launches; ++i) {
    kb::test::FakeRuntime rt(fake, {});
    const std::string timeFile = rt.file("marker-us");
    rt.configure({{"marker_time_file", timeFile}});
    kb::test::TempDir data;

    kb::SupervisorHooks hooks = kb::app::defaultSupervisorHooks();
    const std::string dir = rt.dir();
    hooks.resolveRuntimeDir = [dir]() -> kb::Result<std::string> { return dir; };
    hooks.dataDir = [&data] { return data.path(); };
    kb::Supervisor supervisor(4280, false, kb::DesktopToken("bench-token"), hooks);

    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point runningAt{};
    supervisor.setOnState([&](kb::ServerState s) {
      if (s != kb::ServerState::running) return;
      std::lock_guard lock(mu);
      runningAt = Clock::now();
      cv.notify_all();
    });

    const auto begin = Clock::now();
    std::thread launch([&] { supervisor.start(40000 + i); });
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return runningAt != Clock::time_point{}; })) {
        std::fprintf(stderr, "launch %d never reached running (state %s)\n", i,
                     std::string(kb::serverStateName(supervisor.currentState())).c_str());
        supervisor.stop();
        launch.join();
        return 1;
      }
    }
    // The server writes its own time right after its readiness line.
    kb::test::waitFor([&] { return !kb::test::readAll(timeFile).empty(); },
                      std::chrono::seconds(5));
    supervisor.stop();
    launch.join();

    const double totalMs = std::chrono::duration<double, std::milli>(runningAt - begin).count();
    const std::string us = kb::test::readAll(timeFile);
    if (us.empty()) {
      std::fprintf(stderr, "the fake server did not report its own time\n");
      return 1;
    }
    const double serverMs = std::atof(us.c_str()) / 1000.0;
    total.push_back(totalMs);
    server.push_back(serverMs);
    overhead.push_back(totalMs - serverMs);
  }

  std::printf("launches: %d\n", launches);
  std::printf("start() to running callback, median: %.2f ms\n", median(total));
  std::printf("server's own main() to readiness line, median: %.2f ms\n", median(server));
  std::printf("tray overhead per launch, median: %.2f ms (min %.2f, max %.2f)\n", median(overhead),
              *std::min_element(overhead.begin(), overhead.end()),
              *std::max_element(overhead.begin(), overhead.end()));
  return 0;
}
