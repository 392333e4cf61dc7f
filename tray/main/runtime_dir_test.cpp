/*
 * The search runs here against made-up layouts, without touching the disk or the environment.
 * Layout holds the facts of an imaginary machine, and its resolve() turns them into the functions
 * that the search calls. Each test fills in a Layout and compares the folder or the error that
 * comes back.
 */
#include "main/runtime_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace kb {
namespace {

// A layout of files that exist, seen through the search's inputs.
struct Layout {
  PathStyle style;
  std::string exe;
  std::optional<std::string> cwd;
  std::set<std::string> files;
  std::optional<std::string> overrideDir;

  // The lambdas hold this object by pointer, which is enough because they are called only before
  // resolve() returns.
  Result<std::string> resolve() const {
    RuntimeSearchInputs in;
    in.style = style;
    in.overrideDir = overrideDir;
    // A relative override is joined to the working directory, and cleaning removes its "..":
    // "rt/../runtime2" under "/home/u" gives "/home/u/runtime2".
    in.makeAbsolute = [this](const std::string& p) -> Result<std::string> {
      if (isAbsolutePath(p, style)) return cleanPath(p, style);
      return joinPath({cwd.value_or(""), p}, style);
    };
    in.executablePath = [this]() -> Result<std::string> { return exe; };
    in.workingDirectory = [this]() -> Result<std::string> {
      if (cwd) return *cwd;
      return Status::Error("no working directory");
    };
    // Names are compared as exact text, so a candidate is found only when its path comes out fully
    // cleaned.
    in.exists = [this](const std::string& p) { return files.count(p) > 0; };
    return resolveRuntimeDir(in);
  }
};

TEST(ResolveRuntimeDir, CandidatesInOrder) {
  const std::string exe = "C:\\app\\bin\\Kestrelbay.exe";
  struct Case {
    std::set<std::string> files;
    std::string want;
  };
  // The first two rows hold two matches each and so pin the order; the others hold one. In the
  // fourth, ".." cancels "bin", which turns "C:\app\bin\..\runtime" into "C:\app\runtime".
  const Case cases[] = {
      {{"C:\\work\\desktop\\runtime\\dist\\server.js", "C:\\work\\runtime\\dist\\server.js"},
       "C:\\work\\desktop\\runtime"},
      {{"C:\\work\\runtime\\dist\\server.js", "C:\\app\\bin\\runtime\\dist\\server.js"},
       "C:\\work\\runtime"},
      {{"C:\\app\\bin\\runtime\\dist\\server.js"}, "C:\\app\\bin\\runtime"},
      {{"C:\\app\\runtime\\dist\\server.js"}, "C:\\app\\runtime"},
      {{"C:\\app\\bin\\resources\\runtime\\dist\\server.js"}, "C:\\app\\bin\\resources\\runtime"},
      {{"C:\\app\\Resources\\runtime\\dist\\server.js"}, "C:\\app\\Resources\\runtime"},
  };
  for (const auto& c : cases) {
    const Layout layout{PathStyle::windows, exe, "C:\\work", c.files, std::nullopt};
    auto got = layout.resolve();
    ASSERT_TRUE(got.ok()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveRuntimeDir, NothingFoundGivesTheExactError) {
  const Layout layout{PathStyle::windows, "C:\\app\\Kestrelbay.exe", "C:\\work", {}, std::nullopt};
  auto got = layout.resolve();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "Kestrelbay runtime not found; set KESTRELBAY_RUNTIME_DIR");
}

TEST(ResolveRuntimeDir, OverrideIsMadeAbsoluteAndNotTested) {
  // No files exist in this layout, so a result shows that the override was not looked up.
  Layout layout{PathStyle::posix, "/opt/kb/bin/kestrelbay", "/home/u", {}, "rt/../runtime2"};
  EXPECT_EQ(*layout.resolve(), "/home/u/runtime2");
  layout.overrideDir = "/srv/runtime/";
  EXPECT_EQ(*layout.resolve(), "/srv/runtime");
  layout.overrideDir = "";  // empty counts as unset
  layout.files = {"/opt/kb/runtime/dist/server.js"};
  EXPECT_EQ(*layout.resolve(), "/opt/kb/runtime");
}

TEST(ResolveRuntimeDir, MissingWorkingDirectoryMakesRelativeCandidates) {
  const Layout layout{PathStyle::posix,
                      "/opt/kb/bin/kestrelbay",
                      std::nullopt,
                      {"runtime/dist/server.js"},
                      std::nullopt};
  // With an empty working directory the second candidate is plain "runtime", and it is returned
  // relative.
  EXPECT_EQ(*layout.resolve(), "runtime");
}

}  // namespace
}  // namespace kb
