#include "server/tray_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/path.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb {
namespace {

namespace fs = std::filesystem;

// The log is only ever appended to: what the server wrote stays, and each failure line is the
// local time, ": " and the message. The data directory is made for it, owner-only.
TEST(TrayLog, FailureLinesFollowWhatIsThere) {
  test::TempDir tmp;
  const std::string dir = joinPath({tmp.file("data"), "deeper"}, platform::pathStyle());
  {
    auto log = openLog(dir);
    ASSERT_TRUE(log.ok()) << log.message();
    ASSERT_TRUE((*log)->write("the server's own line\n").ok());
    ASSERT_TRUE((*log)->close().ok());
  }
  appendFailureLine(dir, "the first failure");
  appendFailureLine(dir, "the second: with a colon");

  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
  const std::string log = joinPath({dir, "tray.log"}, platform::pathStyle());
  const std::string text = test::readAll(log);
  EXPECT_TRUE(
      std::regex_match(text, std::regex("the server's own line\n" + time + ": the first failure\n" +
                                        time + ": the second: with a colon\n")))
      << text;
  if (platform::pathStyle() == PathStyle::posix) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Where the log cannot be written (a file in the data directory's place), a failure line is lost
// and nothing else happens.
TEST(TrayLog, AnUnwritableLogIsPassedOver) {
  test::TempDir tmp;
  const std::string dir = tmp.file("data");
  ASSERT_TRUE(platform::writeFile(dir, "a file where the data directory should be").ok());
  EXPECT_FALSE(openLog(dir).ok());
  appendFailureLine(dir, "lost");
  EXPECT_EQ(test::readAll(dir), "a file where the data directory should be");
}

}  // namespace
}  // namespace kb
