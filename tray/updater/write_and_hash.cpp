/*
 * Moves a stream through a ring of buffers: add() fills a slot, handOver() publishes it by raising
 * filled_, and the two loops follow through runStage(), each with its own counter. The counters
 * only grow, and their remainder by the buffer count picks the slot. One condition variable
 * signals progress, failure and the end alike. finish() and the destructor share stopThreads(),
 * with and without draining.
 */
#include "updater/write_and_hash.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace kb::updater {

Result<std::unique_ptr<WriteAndHash>> WriteAndHash::start(
    std::unique_ptr<platform::WritableFile> file, Sha256 hasher, Options options) {
  // With no buffers the remainder in add() would divide by zero; with a size of zero its loop
  // would never use up the bytes.
  if (!file || options.bufferSize == 0 || options.buffers == 0) {
    return Status::Error("write and hash: no file, or a buffer size or count of zero");
  }
  std::unique_ptr<WriteAndHash> w(new WriteAndHash(std::move(file), std::move(hasher), options));
  try {
    w->writerThread_ = std::thread([raw = w.get()] { raw->writeLoop(); });
    w->hasherThread_ = std::thread([raw = w.get()] { raw->hashLoop(); });
  } catch (const std::system_error& e) {
    // If only the second thread fails to start, destroying w stops and joins the first; a
    // std::thread destroyed while joinable would end the process.
    return Status::Error(std::string("write and hash: can't start a thread: ") + e.what());
  }
  return w;
}

WriteAndHash::WriteAndHash(std::unique_ptr<platform::WritableFile> file, Sha256 hasher,
                           Options options)
    : options_(options),
      file_(std::move(file)),
      hasher_(std::move(hasher)),
      sizes_(options.buffers, 0) {
  buffers_.reserve(options_.buffers);
  for (std::size_t i = 0; i < options_.buffers; ++i) {
    buffers_.push_back(std::make_unique_for_overwrite<char[]>(options_.bufferSize));
  }
}

WriteAndHash::~WriteAndHash() {
  if (!finished_) (void)stopThreads(/*drain=*/false);
}

bool WriteAndHash::add(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t count = options_.buffers;
  while (!bytes.empty()) {
    if (fill_ == 0) {
      // The next buffer in turn must have come back from both stages.
      std::unique_lock lock(mu_);
      const bool free = changed_.wait_until(lock, deadline, [&] {
        // The difference is what the slower stage still holds: with 4 buffers, filled_ 6, written_
        // 3 and hashed_ 5, three are in use and slot 2 is free.
        return abandoned_ || filled_ - std::min(written_, hashed_) < count;
      });
      if (!free || abandoned_) return false;
    }
    // Reading filled_ needs no lock here, since only the owner's thread changes it.
    char* buffer = buffers_[filled_ % count].get();
    const std::size_t n = std::min(options_.bufferSize - fill_, bytes.size());
    std::memcpy(buffer + fill_, bytes.data(), n);
    fill_ += n;
    bytes.remove_prefix(n);
    if (fill_ == options_.bufferSize) {
      std::unique_lock lock(mu_);
      handOver(lock);
    }
  }
  return true;
}

void WriteAndHash::handOver(std::unique_lock<std::mutex>& /*held*/) {
  // The slot's index comes from filled_ before it is raised.
  sizes_[filled_ % options_.buffers] = fill_;
  ++filled_;
  fill_ = 0;
  changed_.notify_all();
}

bool WriteAndHash::nextFor(const std::uint64_t& done, std::uint64_t& sequence) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return abandoned_ || done < filled_ || ended_; });
  // After the end, a stage still gets the buffers left over; after a stop it gets none.
  if (abandoned_ || done == filled_) return false;  // stopped, or ended with all of it done
  sequence = done;
  return true;
}

// One stage: takes the buffers in order and does its work on each; a failure stops both
// stages and is what finish() reports.
template <class Work>
void WriteAndHash::runStage(std::uint64_t& done, Work work) {
  std::uint64_t sequence = 0;
  while (nextFor(done, sequence)) {
    const std::size_t index = sequence % options_.buffers;
    std::size_t size;
    {
      std::lock_guard lock(mu_);
      size = sizes_[index];
    }
    const Status outcome = work(std::string_view(buffers_[index].get(), size));
    std::lock_guard lock(mu_);
    if (!outcome.ok()) {
      writeError_ = outcome;
      abandoned_ = true;  // the other stage stops too, and add() refuses from now on
      changed_.notify_all();
      return;
    }
    // Raised only after the work, because add() may overwrite the slot once both counters have
    // passed it.
    ++done;
    changed_.notify_all();
  }
}

void WriteAndHash::writeLoop() {
  runStage(written_, [this](std::string_view bytes) { return file_->write(bytes); });
}

void WriteAndHash::hashLoop() {
  runStage(hashed_, [this](std::string_view bytes) {
    hasher_.update(bytes);
    return Status::Ok();
  });
}

Status WriteAndHash::stopThreads(bool drain) {
  finished_ = true;
  {
    std::unique_lock lock(mu_);
    // add() already waited for this slot when it began filling it, so handing it over needs no
    // wait.
    if (drain && fill_ > 0 && !abandoned_) handOver(lock);
    ended_ = true;
    if (!drain) abandoned_ = true;
  }
  changed_.notify_all();
  if (writerThread_.joinable()) writerThread_.join();
  if (hasherThread_.joinable()) hasherThread_.join();
  // Closing comes after the joins because the writer uses the file until its thread ends.
  const Status closed = file_->close();
  std::lock_guard lock(mu_);
  return !writeError_.ok() ? writeError_ : closed;
}

Status WriteAndHash::finish() { return stopThreads(/*drain=*/true); }

Sha256Digest WriteAndHash::digest() const { return hasher_.digest(); }

}  // namespace kb::updater
