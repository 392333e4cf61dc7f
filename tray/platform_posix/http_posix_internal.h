// What the two halves of the POSIX HTTP client share: the asking side and the helper process
// (http_posix.cpp), and the transfer itself (http_curl_posix.cpp).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "base/status.h"
#include "platform/http.h"

namespace kb::platform {

// What both processes check of a request before anything is sent: the URL and the headers.
Status checkRequestText(const HttpRequest& request);

// The request itself, in this process: loads libcurl on first use, checks the request and runs
// the transfer. What the helper runs.
Status curlGet(const HttpRequest& request, const HttpHeadHandler& onHead,
               const HttpDataHandler& onData);

// Blocks SIGPIPE in the calling thread while it writes to a socket or a pipe whose reader may be
// gone (TLS libraries may write without MSG_NOSIGNAL), and consumes one raised meanwhile.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
  }
  ~SigpipeBlock() {
    if (sigismember(&previous_, SIGPIPE)) return;  // was blocked before: leave it as it was
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec zero{};
      sigtimedwait(&pipeOnly_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
};

}  // namespace kb::platform
