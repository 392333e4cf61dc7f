// The loader of the optional libraries: what it says when a library or a function is missing,
// and that a loading step runs once.
#include "platform_posix/optional_library.h"

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace kb::posix {
namespace {

// Checks the loader against the real C library and against a file name that should not exist, then
// has four threads share one loading step. Each test builds its own objects, so no state passes
// between them.
TEST(OptionalLibrary, NamesTheFirstMissingFunction) {
  OptionalLibrary c("libc.so.6");
  ASSERT_TRUE(c.opened()) << c.openError("no message");
  decltype(&::strlen) length = nullptr;
  c.bind("strlen", length);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(c.missing().empty());

  void (*absent)() = nullptr;
  void (*alsoAbsent)() = nullptr;
  c.bind("kb_no_such_function", absent);
  c.bind("kb_no_other_function", alsoAbsent);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(alsoAbsent, nullptr);
  EXPECT_EQ(c.missing(), "kb_no_such_function");
}

TEST(OptionalLibrary, AnAbsentLibraryGivesTheLoadersReasonAndNoFunctions) {
  OptionalLibrary absent("libkestrelbay-absent.so.9");
  EXPECT_FALSE(absent.opened());
  EXPECT_NE(absent.openError("fallback").find("libkestrelbay-absent.so.9"), std::string::npos)
      << absent.openError("fallback");
  // Starts out non-null, so the null expected below can only come from bind() overwriting it.
  decltype(&::strlen) length = &::strlen;
  absent.bind("strlen", length);
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(absent.missing(), "strlen");
}

TEST(OptionalLibrary, ALoadingStepRunsOnceAndItsOutcomeStays) {
  LoadOnce once;
  int runs = 0;
  std::vector<std::thread> callers;
  // Sized before the threads start, so each one writes its own element and no reallocation moves
  // them.
  std::vector<Status> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] {
      outcomes[i] = once.run([&] {
        // A plain int is enough: call_once lets one thread run this, and the joins come before the
        // count is read.
        ++runs;
        return std::string("cannot load it");
      });
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  for (const Status& s : outcomes) EXPECT_EQ(s.message(), "cannot load it");
  EXPECT_EQ(LoadOnce().run([] { return std::string(); }).ok(), true);
}

}  // namespace
}  // namespace kb::posix
