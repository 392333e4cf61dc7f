// Writes a stream of bytes to a file and hashes the same bytes, on two threads of its own, while
// the caller goes on receiving: a download then costs its slowest stage, not the sum of
// receiving, writing and hashing.
//
// The bytes travel in a few fixed buffers that are reused: add() copies into the next free one
// and hands it over when it is full; the writer and the hasher take the buffers in order, and a
// buffer comes back once both are done with it. Memory stays at those buffers, whatever the
// size of the stream; add() waits while all of them are in use.
//
// Threads: add(), finish() and digest() on one thread, the owner's. The writer and the hasher
// are started by start() and joined by finish() or the destructor, whichever comes first.
// The fields below are guarded by `mu_`, which is never held across a write or a hash.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "platform/system.h"
#include "updater/crypto.h"

namespace kb::updater {

class WriteAndHash {
 public:
  struct Options {
    std::size_t bufferSize = 256 * 1024;
    std::size_t buffers = 4;
  };

  // Takes the open file and a started hash; starts the writer and the hasher. Fails when a
  // thread can't be started (nothing runs then; the file is closed) or an option is zero.
  static Result<std::unique_ptr<WriteAndHash>> start(std::unique_ptr<platform::WritableFile> file,
                                                     Sha256 hasher, Options options);
  // Stops and joins both threads if finish() has not; whatever was not written is dropped and
  // the file is closed.
  ~WriteAndHash();
  WriteAndHash(const WriteAndHash&) = delete;
  WriteAndHash& operator=(const WriteAndHash&) = delete;

  // Adds the bytes. Waits while every buffer is in use, at most until `deadline`. False when
  // the bytes were not taken: writing has failed (finish() tells why), or the deadline passed.
  bool add(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  // Hands over what is left, waits until everything is written and hashed, and closes the file.
  // The first failure of writing or closing, else success. Call once.
  Status finish();

  // The digest of every byte added; after a successful finish().
  Sha256Digest digest() const;

 private:
  WriteAndHash(std::unique_ptr<platform::WritableFile> file, Sha256 hasher, Options options);
  void writeLoop();
  void hashLoop();
  template <class Work>
  void runStage(std::uint64_t& done, Work work);
  // The stage's next buffer, or none once there is nothing more for it.
  bool nextFor(const std::uint64_t& done, std::uint64_t& sequence);
  void handOver(std::unique_lock<std::mutex>& lock);
  Status stopThreads(bool drain);

  const Options options_;
  std::unique_ptr<platform::WritableFile> file_;  // the writer's while it runs, then the owner's
  Sha256 hasher_;                                 // the hasher's while it runs, then the owner's
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::vector<std::size_t> sizes_;  // of each buffer as handed over; guarded by mu_

  std::mutex mu_;
  std::condition_variable changed_;  // a buffer was handed over or came back, or the end came
  std::uint64_t filled_ = 0;         // guarded by mu_: buffers handed over, in order
  std::uint64_t written_ = 0;        // guarded by mu_: of those, written
  std::uint64_t hashed_ = 0;         // guarded by mu_: of those, hashed
  bool ended_ = false;               // guarded by mu_: nothing more will be handed over
  bool abandoned_ = false;           // guarded by mu_: stop now, whatever is left
  Status writeError_;                // guarded by mu_: the first failed write
  std::size_t fill_ = 0;             // owner's thread: bytes in the buffer being filled
  bool finished_ = false;            // owner's thread

  std::thread writerThread_;  // started by start(), joined by finish() or the destructor
  std::thread hasherThread_;  // likewise
};

}  // namespace kb::updater
