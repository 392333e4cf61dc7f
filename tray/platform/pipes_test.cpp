// The contract of the pipes of platform/process.h (createPipe, PipeReader) that every backend
// passes: written against the headers only and compiled into each backend's test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/platform/contract_test_support.h"

namespace kb::platform {
namespace {

using test::childOptions;
using test::kPatience;
using test::statusOf;

// Reads once on a thread of its own; the result is there when the read has returned.
std::future<std::size_t> readOnceOnAThread(PipeReader& reader, std::thread& thread) {
  auto promise = std::make_shared<std::promise<std::size_t>>();
  std::future<std::size_t> result = promise->get_future();
  thread = std::thread([&reader, promise] {
    char buffer[64];
    promise->set_value(reader.read(buffer, sizeof buffer));
  });
  // Nothing shows from outside when the read has begun to wait; a moment's pause lets it, so
  // that the cancel below meets a pending read (a cancel before the read must work as well).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return result;
}

TEST(Pipes, CancelEndsAPendingReadAndEveryLaterOne) {
  Result<Pipe> pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  // The writing end stays open here: a read finds neither data nor the end, and waits.
  std::thread reader;
  std::future<std::size_t> result = readOnceOnAThread(*pipe->reader, reader);
  pipe->reader->cancel();
  if (result.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "cancel left the read waiting";
    pipe->writer.reset();  // the end of input releases it
  }
  reader.join();
  EXPECT_EQ(result.get(), 0u);
  char buffer[8];
  EXPECT_EQ(pipe->reader->read(buffer, sizeof buffer), 0u) << "every read after cancel gives 0";
}

TEST(Pipes, CancelEndsAReadWhileAChildHoldsThePipe) {
  // The child sleeps with the writing end open: only cancel ends the reading.
  LaunchOptions options = childOptions("sleep");
  options.containTree = true;
  test::Child child = test::startChild(options);
  ASSERT_TRUE(child.process);
  std::thread reader;
  std::future<std::size_t> result = readOnceOnAThread(*child.out, reader);
  child.out->cancel();
  if (result.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "cancel left the read waiting";
    (void)child.process->terminateTree();  // the end of the child releases it
  }
  reader.join();
  EXPECT_EQ(result.get(), 0u);
  char buffer[8];
  EXPECT_EQ(child.out->read(buffer, sizeof buffer), 0u) << "every read after cancel gives 0";
  EXPECT_TRUE(test::processRunning(child.process->pid())) << "the child still holds the pipe";

  EXPECT_TRUE(child.process->terminateTree().ok());
  EXPECT_NE(statusOf(*child.process), 0);
}

TEST(Pipes, TheReaderEndsWhenTheWriterIsGone) {
  Result<Pipe> pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  pipe->writer.reset();
  EXPECT_EQ(test::readAllWithin(*pipe->reader), std::optional<std::string>(""));
}

TEST(Pipes, OutputArrivesWholeAndInOrder) {
  // Byte by byte ...
  Result<Pipe> pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  LaunchOptions options = childOptions("output", {"abc\ndef", ""});
  options.stdoutPipe = pipe->writer.get();
  Result<std::unique_ptr<Process>> small = launchProcess(options);
  ASSERT_TRUE(small.ok()) << small.message();
  EXPECT_EQ(test::readLine(*pipe->reader), "abc");
  EXPECT_EQ(test::readLine(*pipe->reader), "def");
  EXPECT_EQ(statusOf(**small), 0);

  // ... and far more than a pipe holds at once, every byte value among it.
  constexpr std::size_t kSize = 4u << 20;
  const test::Outcome large = test::runToEnd(childOptions("bulk", {std::to_string(kSize)}));
  EXPECT_EQ(large.status, 0);
  ASSERT_EQ(large.out.size(), kSize);
  EXPECT_TRUE(large.out == test::bulkBytes(kSize)) << "the bytes arrived changed or out of order";
}

TEST(Pipes, OutputAndErrorCanShareOnePipe) {
  Result<Pipe> pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  LaunchOptions options = childOptions("output", {"out|", "err"});
  options.stdoutPipe = pipe->writer.get();
  options.stderrPipe = pipe->writer.get();
  Result<std::unique_ptr<Process>> process = launchProcess(options);
  ASSERT_TRUE(process.ok()) << process.message();
  EXPECT_EQ(test::readAllWithin(*pipe->reader), std::optional<std::string>("out|err"));
  EXPECT_EQ(statusOf(**process), 0);
}

TEST(Pipes, AWritingEndGoesToOneChildOnly) {
  Result<Pipe> pipe = createPipe();
  ASSERT_TRUE(pipe.ok()) << pipe.message();
  LaunchOptions options = childOptions("output", {"first", ""});
  options.stdoutPipe = pipe->writer.get();
  Result<std::unique_ptr<Process>> first = launchProcess(options);
  ASSERT_TRUE(first.ok()) << first.message();
  // This program's copy went with the first child: a second can't have it.
  const Result<std::unique_ptr<Process>> second = launchProcess(options);
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(second.message().empty());
  EXPECT_EQ(test::readAllWithin(*pipe->reader), std::optional<std::string>("first"));
  EXPECT_EQ(statusOf(**first), 0);
}

}  // namespace
}  // namespace kb::platform
