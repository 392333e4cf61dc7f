// What the control endpoint's tests share: the token, the replies as bytes, request heads, and
// the update worker as the endpoint sees it (header-only; for test programs only).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "updater/control_routes.h"

namespace kb::updater::testing {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

inline constexpr char kToken[] = "Zm9vYmFyLXRva2VuLWZvci10ZXN0cy0xMjM0NTY3ODk";
inline constexpr char kIdleJson[] =
    R"({"state":"idle","currentVersion":"1.0.2","availableVersion":null,"message":null})"
    "\n";
inline constexpr char kReadyJson[] =
    R"({"state":"ready","currentVersion":"1.0.2","availableVersion":"1.0.3","message":null})"
    "\n";

inline constexpr char kNotFoundReply[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "404 page not found\n";
inline constexpr char kEmptyJsonReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";
inline constexpr char kNotReadyReply[] =
    "HTTP/1.1 409 Conflict\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"Update is not ready\"}\n";
inline constexpr char kMustWaitReply[] =
    "HTTP/1.1 409 Conflict\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 58\r\n"
    "Connection: close\r\n"
    "\r\n"
    "{\"error\":\"Background work must finish before installing\"}\n";

inline std::string jsonReply(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string redirectReply(const std::string& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A request head: the request line, a Host header, the extra lines given, the empty line.
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& lines = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : lines) out += line + "\r\n";
  return out + "\r\n";
}
inline std::string withToken(const std::string& method, const std::string& target) {
  return request(method, target, {std::string("X-Kestrelbay-Desktop-Token: ") + kToken});
}

// The update worker and updater as the endpoint sees them: records each hook call in order and
// answers an installation request as the test chose. The answer can be held until the test
// releases it.
class FakeUpdater {
 public:
  PublicUpdateStatus status{"idle", "1.0.2", std::nullopt, std::nullopt};
  InstallVerdict verdict = InstallVerdict::notReady;

  ControlHooks hooks() {
    ControlHooks h;
    h.status = [this] {
      record("status");
      std::lock_guard lock(mu_);
      return status;
    };
    h.requestCheck = [this] { record("check"); };
    h.requestInstall = [this] {
      record("install");
      std::unique_lock lock(mu_);
      // Bounded, so that a faulty server can't hang the test for ever.
      cv_.wait_for(lock, 20s, [&] { return !holdInstall_; });
      InstallAnswer answer{verdict, status, {}};
      if (verdict == InstallVerdict::accepted) answer.start = [this] { record("activate"); };
      return answer;
    };
    return h;
  }

  // An update is ready; an installation request gets `v`.
  void makeReady(InstallVerdict v) {
    std::lock_guard lock(mu_);
    status = {"ready", "1.0.2", "1.0.3", std::nullopt};
    verdict = v;
  }
  void holdInstall() {
    std::lock_guard lock(mu_);
    holdInstall_ = true;
  }
  void releaseInstall() {
    {
      std::lock_guard lock(mu_);
      holdInstall_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `count` calls of the hook have been made.
  bool waitForCalls(const std::string& name, std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name)) >= count;
    });
  }
  Calls calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holdInstall_ = false;  // guarded by mu_
  Calls calls_;               // guarded by mu_
};

}  // namespace kb::updater::testing
