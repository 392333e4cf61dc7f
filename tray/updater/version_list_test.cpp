#include "updater/version_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb::updater {
namespace {

using List = std::optional<std::vector<std::string>>;

TEST(VersionListTest, OnlyWholeLinesOfVersionsMakeAList) {
  struct Case {
    std::string content;
    List versions;
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"1.0.3\n", std::vector<std::string>{"1.0.3"}},
      {"1.0.3\n1.0.2\n", std::vector<std::string>{"1.0.3", "1.0.2"}},
      {"2.0.0-beta.1+build.7\nV1\n", std::vector<std::string>{"2.0.0-beta.1+build.7", "V1"}},
      {std::string(128, '9') + "\n", std::vector<std::string>{std::string(128, '9')}},
      {"1.0.3", std::nullopt},          // the last line cut short
      {"1.0.3\n1.0", std::nullopt},     // likewise after a whole one
      {"\n", std::nullopt},             // a blank line
      {"1.0.3\n\n", std::nullopt},      // a blank line at the end
      {"1.0.3\r\n", std::nullopt},      // a carriage return
      {" 1.0.3\n", std::nullopt},       // a blank
      {"1.0.3 1.0.4\n", std::nullopt},  // two on one line
      {"1.0_3\n", std::nullopt},        // a character no version has
      {"../x\n", std::nullopt},         // nor this one
      {std::string("1.0\0003\n", 6), std::nullopt},
      {"1.0.\xc3\xa9\n", std::nullopt},  // nor anything beyond ASCII
      {std::string(129, '9') + "\n", std::nullopt},
      {"\xff\xfe"
       "1.0.3\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseVersionList(c.content), c.versions) << "content: " << c.content;
  }
  // Far more than any list of versions.
  std::string many;
  while (many.size() <= kMaxVersionListBytes) many += "1.0.3\n";
  EXPECT_EQ(parseVersionList(many), std::nullopt);
}

TEST(VersionListTest, AFileThatIsMissingOrNoFileIsNoList) {
  test::TempDir dir;
  const std::string path = dir.file("versions");
  EXPECT_EQ(readVersionList(path), std::nullopt);
  EXPECT_EQ(readVersionList(""), std::nullopt);
  ASSERT_TRUE(platform::writeFile(path, "1.0.3\n1.0.4\n").ok());
  EXPECT_EQ(readVersionList(path), (std::vector<std::string>{"1.0.3", "1.0.4"}));
  ASSERT_TRUE(platform::removeFile(path).ok());
  ASSERT_TRUE(platform::makeDirectories(path).ok());
  EXPECT_EQ(readVersionList(path), std::nullopt);
}

}  // namespace
}  // namespace kb::updater
