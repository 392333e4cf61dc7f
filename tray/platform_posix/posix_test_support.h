// Small fixtures for the POSIX backend's tests (besides the shared TempDir and ScopedEnv and the
// contract tests' fixtures): a time zone for a scope, text files with a mode, and a FIFO that a
// child process reports through.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fixtures/lib/test_util.h"
#include "gtest/gtest.h"
#include "platform/contract_test_support.h"
#include "platform/system.h"

namespace kb::test {

// Sets TZ for the scope and makes the C library read it, on the way in and out.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::optional<std::string>& tz) : env_("TZ", tz) { ::tzset(); }

 private:
  struct Reload {
    ~Reload() { ::tzset(); }  // runs after env_ has put the old TZ back
  } reload_;
  ScopedEnv env_;
};

inline void writeTextFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A named pipe that a detached child writes its report into. It is opened for reading before
// the child starts, so the child's open never blocks, and a child whose reader went away gets
// EPIPE instead of hanging.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }

  // Waits until a writer has opened, written and closed its end; gives what it wrote.
  std::string readReport() {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no report arrived through " << path_;
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 && (p.revents & POLLHUP) != 0) {
        // A fresh read end, so that the next report is not taken for an end at once.
        ::close(fd_);
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return out;
      }
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kb::test
