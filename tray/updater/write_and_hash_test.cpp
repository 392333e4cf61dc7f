#include "updater/write_and_hash.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/text.h"
#include "support/updater/test_support.h"

namespace kb::updater {
namespace {

using namespace std::chrono_literals;

// A file that keeps what it is given, can fail its Nth write, and can hold writes until the
// test lets them go.
class FakeFile final : public platform::WritableFile {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string content;  // guarded by mu
    int writes = 0;       // guarded by mu
    int failAt = -1;      // guarded by mu: the write (from 0) that fails
    bool held = false;    // guarded by mu: writes wait while set
    bool closed = false;  // guarded by mu
  };
  explicit FakeFile(Shared& shared) : s_(shared) {}

  Status write(std::string_view data) override {
    std::unique_lock lock(s_.mu);
    s_.cv.wait_for(lock, 20s, [&] { return !s_.held; });
    if (s_.writes++ == s_.failAt) return Status::Error("write: no space left on device");
    s_.content.append(data);
    return Status::Ok();
  }
  Status close() override {
    std::lock_guard lock(s_.mu);
    s_.closed = true;
    return Status::Ok();
  }

 private:
  Shared& s_;
};

std::string hexOf(const Sha256Digest& d) { return hexEncode(d.data(), d.size()); }

std::unique_ptr<WriteAndHash> start(FakeFile::Shared& shared, WriteAndHash::Options options) {
  auto w =
      WriteAndHash::start(std::make_unique<FakeFile>(shared), Sha256::start().value(), options);
  EXPECT_TRUE(w.ok()) << w.message();
  return w.ok() ? std::move(*w) : nullptr;
}

const auto kLater = [] { return std::chrono::steady_clock::now() + 20s; };

TEST(WriteAndHash, WritesAndHashesEveryByteInOrderWhateverThePieces) {
  std::string stream;
  for (int i = 0; i < 5000; ++i) stream += static_cast<char>(i * 31 + (i >> 7));
  const std::size_t pieceSizes[] = {1, 3, 7, 8, 64, 1000, 5000};
  for (const std::size_t piece : pieceSizes) {
    SCOPED_TRACE(piece);
    FakeFile::Shared shared;
    auto w = start(shared, {7, 3});  // small buffers: every piece crosses their borders
    ASSERT_TRUE(w);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(w->add(std::string_view(stream).substr(at, piece), kLater()));
    }
    ASSERT_TRUE(w->finish().ok());
    EXPECT_EQ(shared.content, stream);
    EXPECT_TRUE(shared.closed);
    EXPECT_EQ(hexOf(w->digest()), testing::sha256Hex(stream));
  }
  FakeFile::Shared empty;
  auto w = start(empty, {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->finish().ok());
  EXPECT_EQ(hexOf(w->digest()), testing::sha256Hex(""));
}

TEST(WriteAndHash, AFailedWriteStopsTheStreamAndIsWhatFinishReports) {
  FakeFile::Shared shared;
  shared.failAt = 2;
  auto w = start(shared, {4, 2});
  ASSERT_TRUE(w);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) refused = !w->add("abcd", kLater());
  EXPECT_TRUE(refused) << "add() went on taking bytes after the write failed";
  const Status finished = w->finish();
  EXPECT_EQ(finished.message(), "write: no space left on device");
  EXPECT_EQ(shared.content, "abcdabcd");
  EXPECT_TRUE(shared.closed);
}

TEST(WriteAndHash, MemoryStaysAtItsBuffersWhileTheWriterIsBehind) {
  FakeFile::Shared shared;
  shared.held = true;
  auto w = start(shared, {10, 3});
  ASSERT_TRUE(w);
  // Three full buffers are taken; the fourth has nowhere to go until a write comes back.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->add("0123456789", kLater()));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->add("x", before + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
  {
    std::lock_guard lock(shared.mu);
    shared.held = false;
  }
  shared.cv.notify_all();
  EXPECT_TRUE(w->add("y", kLater()));
  ASSERT_TRUE(w->finish().ok());
  EXPECT_EQ(shared.content, "012345678901234567890123456789y");
  // Dropped without finish(): the threads end and the file is closed all the same.
  FakeFile::Shared dropped;
  dropped.held = true;
  {
    auto gone = start(dropped, {4, 1});
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->add("abcd", kLater()));
    {
      std::lock_guard lock(dropped.mu);
      dropped.held = false;
    }
    dropped.cv.notify_all();
  }
  EXPECT_TRUE(dropped.closed);
}

}  // namespace
}  // namespace kb::updater
