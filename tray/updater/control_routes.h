// The control endpoint's routes: what one request gets, given the bytes its client sent. The
// routes read the head (updater/request_head.h), check the desktop token, and hand the work to
// the update worker through the hooks; they hold no rule of the update's own.
//
// Routes, each with the header x-kestrelbay-desktop-token (without it, or with another value,
// the reply is the one for a path that does not exist):
//   GET  /status   the update's status as JSON
//   POST /check    queues an update check; 202 with the status
//   POST /install  asks the update worker; 409 when no update is ready or the library server
//                  must finish its work first, else 202 with the status, and the installation
//                  starts once that reply has been written
//
// Threads: answerControlRequest() is safe on any thread and keeps no state; it calls the hooks
// on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/desktop_token.h"
#include "updater/core_updater.h"
#include "updater/update_worker.h"

namespace kb::updater {

// What the endpoint asks of the rest of the program. All three must be set.
struct ControlHooks {
  std::function<PublicUpdateStatus()> status;     // CoreUpdater::status()
  std::function<void()> requestCheck;             // queues an update check; returns at once
  std::function<InstallAnswer()> requestInstall;  // UpdateWorker::requestInstall(); up to ~3 s
};

// What one exchange comes to.
struct ControlAnswer {
  std::optional<std::string> reply;  // nullopt: close without a reply
  bool moreMayArrive = true;         // the client may send bytes after the head
  // An accepted installation's start: called once the reply has been written (or could not
  // be); empty otherwise.
  std::function<void()> afterReply;
};

// The whole exchange, given the bytes a client sent: no reply (close) when no complete head
// fits in maxHeadBytes, without any hook called; otherwise the reply of the route.
ControlAnswer answerControlRequest(std::string_view received, const ControlHooks& hooks,
                                   const DesktopToken& token, std::size_t maxHeadBytes);

}  // namespace kb::updater
