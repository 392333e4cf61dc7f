// Small fixtures for the POSIX backend's tests (besides the shared TempDir and ScopedEnv and the
// contract tests' fixtures): a time zone for a scope, text files with a mode, and a FIFO that a
// child process reports through.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/lib/test_util.h"
#include "gtest/gtest.h"
#include "platform/system.h"
#include "support/platform/contract_test_support.h"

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

// Runs `body` on a thread of its own on which the system call `number` fails with `err` (a
// seccomp filter, which binds only that thread and what it starts), as on a system whose kernel
// or sandbox refuses that call. False when the filter could not be set.
template <typename Body>
bool runWithSystemCallRefused(long number, int err, Body body) {
  bool filtered = false;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    if (filtered) body();
  }).join();
  return filtered;
}

}  // namespace kb::test
