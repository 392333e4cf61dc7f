/*
 * Checks the path functions for both styles on any machine, since the style is a parameter. Tables
 * pair an input with the exact text wanted, and their loops print the input on failure, so a new
 * case is one more row. Separators and roots are part of the expected text.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace kb {
namespace {

// ".." stops at a drive root or a server and share, but a relative path keeps what it can't
// resolve: in "a\..\..\b" the first ".." removes "a" and the second stays.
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

// In "../x/.." the last ".." cancels only "x"; the leading one has nothing before it to cancel and
// remains.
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

// A file directly under the root yields the root with its separator, and a bare name yields ".",
// not empty text.
TEST(DirName, DropsLastElement) {
  EXPECT_EQ(dirName("C:\\Apps\\Tray\\tray.exe", PathStyle::windows), "C:\\Apps\\Tray");
  EXPECT_EQ(dirName("C:\\tray.exe", PathStyle::windows), "C:\\");
  EXPECT_EQ(dirName("/usr/bin/kestrelbay", PathStyle::posix), "/usr/bin");
  EXPECT_EQ(dirName("kestrelbay", PathStyle::posix), ".");
}

// For windows, "C:x" still depends on the drive's working directory and "\x" on the current drive,
// so neither counts as absolute.
TEST(IsAbsolutePath, KnowsEachStyle) {
  EXPECT_TRUE(isAbsolutePath("C:\\x", PathStyle::windows));
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share", PathStyle::windows));
  EXPECT_FALSE(isAbsolutePath("C:x", PathStyle::windows));
  EXPECT_FALSE(isAbsolutePath("\\x", PathStyle::windows));
  EXPECT_TRUE(isAbsolutePath("/x", PathStyle::posix));
  EXPECT_FALSE(isAbsolutePath("x/y", PathStyle::posix));
}

// Order matters because the caller takes the first match: both names are tried in one directory
// before the next directory is considered.
TEST(SearchPathCandidates, AbsoluteEntriesOnlyInOrderWithEveryName) {
  struct Case {
    const char* searchPath;
    PathStyle style;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin/", PathStyle::posix, {"node"}, {"/usr/bin/node", "/bin/node"}},
      // Empty and relative entries are the working directory in disguise.
      {":.:bin:/opt/x::", PathStyle::posix, {"node"}, {"/opt/x/node"}},
      {"", PathStyle::posix, {"node"}, {}},
      {R"(C:\Tools;"C:\Program Files\N";rel;;D:\)",
       PathStyle::windows,
       {"a.com", "a.exe"},
       {R"(C:\Tools\a.com)", R"(C:\Tools\a.exe)", R"(C:\Program Files\N\a.com)",
        R"(C:\Program Files\N\a.exe)", R"(D:\a.com)", R"(D:\a.exe)"}},
      // A drive without a root is relative to that drive's working directory.
      {R"(C:tools;\\srv\share\bin)", PathStyle::windows, {"a.exe"}, {R"(\\srv\share\bin\a.exe)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(searchPathCandidates(c.searchPath, c.names, c.style), c.expected) << c.searchPath;
  }
}

}  // namespace
}  // namespace kb
