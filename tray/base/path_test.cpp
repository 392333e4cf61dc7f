#include "base/path.h"

#include <gtest/gtest.h>

namespace kb {
namespace {

TEST(CleanPath, WindowsStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\app\\bin\\..\\runtime", "C:\\app\\runtime"},
      {"C:/app//bin/./x", "C:\\app\\bin\\x"},
      {"C:\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {".\\", "."},
      {"work\\src\\..\\runtime", "work\\runtime"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in, PathStyle::windows), want) << in;
}

TEST(CleanPath, PosixStyle) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/kb/bin/../runtime", "/opt/kb/runtime"},
      {"/../x", "/x"},
      {"a//b/./c/", "a/b/c"},
      {"a\\b", "a\\b"},  // a backslash is an ordinary character here
      {"../x/..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in, PathStyle::posix), want) << in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"C:\\app\\bin", "..", "Resources", "runtime"}, PathStyle::windows),
            "C:\\app\\Resources\\runtime");
  EXPECT_EQ(joinPath({"", "runtime"}, PathStyle::windows), "runtime");
  EXPECT_EQ(joinPath({"/home/u", "desktop-config.json"}, PathStyle::posix),
            "/home/u/desktop-config.json");
}

TEST(DirName, DropsLastElement) {
  EXPECT_EQ(dirName("C:\\Apps\\Tray\\tray.exe", PathStyle::windows), "C:\\Apps\\Tray");
  EXPECT_EQ(dirName("C:\\tray.exe", PathStyle::windows), "C:\\");
  EXPECT_EQ(dirName("/usr/bin/kestrelbay", PathStyle::posix), "/usr/bin");
  EXPECT_EQ(dirName("kestrelbay", PathStyle::posix), ".");
}

TEST(IsAbsolutePath, KnowsEachStyle) {
  EXPECT_TRUE(isAbsolutePath("C:\\x", PathStyle::windows));
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share", PathStyle::windows));
  EXPECT_FALSE(isAbsolutePath("C:x", PathStyle::windows));
  EXPECT_FALSE(isAbsolutePath("\\x", PathStyle::windows));
  EXPECT_TRUE(isAbsolutePath("/x", PathStyle::posix));
  EXPECT_FALSE(isAbsolutePath("x/y", PathStyle::posix));
}

}  // namespace
}  // namespace kb
