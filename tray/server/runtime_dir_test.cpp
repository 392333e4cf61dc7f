/*
 * Runs the runtime search against invented file layouts and, in the last test, against real files
 * with real permissions. Layout holds the invented system as plain data, and its resolve() wraps
 * that data in the functions the search expects, so one test can try Windows and POSIX paths on
 * either platform. The tests compare whole path strings and error texts, so a change of wording or
 * of path cleaning shows up here.
 */
#include "server/runtime_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb {
namespace {

namespace fs = std::filesystem;

// A layout of files that exist, seen through the search's inputs.
struct Layout {
  // The tests fill these fields by position, so their order matters. The usual five values end at
  // overrideDir; order and owners then keep their defaults, which means the development search and
  // an owner check that passes everything.
  PathStyle style;
  std::string exe;
  // Left empty, it makes the working directory lookup fail.
  std::optional<std::string> cwd;
  // Full paths of files, matched character by character. A candidate is found only if the search
  // spells it exactly like this, with the separators of `style` and no ".." left in it.
  std::set<std::string> files;
  std::optional<std::string> overrideDir;
  RuntimeSearch order = RuntimeSearch::development;
  // What the owner check says of a path; a path not named passes.
  std::map<std::string, Status> owners = {};

  Result<std::string> resolve() const {
    RuntimeSearchInputs in;
    in.order = order;
    in.style = style;
    in.executableName = style == PathStyle::windows ? "node-runtime.exe" : "node-runtime";
    // The functions capture `this`, which is sound because `in` is local and is used up before
    // resolve() returns.
    in.checkOwner = [this](const std::string& p) {
      auto it = owners.find(p);
      return it == owners.end() ? Status::Ok() : it->second;
    };
    in.overrideDir = overrideDir;
    // A relative path is joined to the working directory and cleaned: "rt/../runtime2" under
    // /home/u becomes /home/u/runtime2.
    in.makeAbsolute = [this](const std::string& p) -> Result<std::string> {
      if (isAbsolutePath(p, style)) return cleanPath(p, style);
      return joinPath({cwd.value_or(""), p}, style);
    };
    in.executablePath = [this]() -> Result<std::string> { return exe; };
    in.workingDirectory = [this]() -> Result<std::string> {
      if (cwd) return *cwd;
      return Status::Error("no working directory");
    };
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
  // The first two cases hold two files each and show that the earlier candidate wins; the others
  // hold one file, so the search has to pass over every place before it. The program's folder is
  // C:\app\bin, so its ".." candidates come out under C:\app.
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
  // No file exists in this layout, so a result at all shows that the override is taken without a
  // look at the disk.
  Layout layout{PathStyle::posix, "/opt/kb/bin/kestrelbay", "/home/u", {}, "rt/../runtime2"};
  EXPECT_EQ(*layout.resolve(), "/home/u/runtime2");
  // An absolute override skips the working directory but is still cleaned, which drops the
  // trailing slash.
  layout.overrideDir = "/srv/runtime/";
  EXPECT_EQ(*layout.resolve(), "/srv/runtime");
  layout.overrideDir = "";  // empty counts as unset
  // With the override ignored, the search runs as usual and finds the folder one level above the
  // program's bin folder.
  layout.files = {"/opt/kb/runtime/dist/server.js"};
  EXPECT_EQ(*layout.resolve(), "/opt/kb/runtime");
}

TEST(ResolveRuntimeDir, MissingWorkingDirectoryMakesRelativeCandidates) {
  const Layout layout{PathStyle::posix,
                      "/opt/kb/bin/kestrelbay",
                      std::nullopt,
                      {"runtime/dist/server.js"},
                      std::nullopt};
  // The empty working directory joined with "runtime" gives the relative path itself, and it is
  // returned as it stands, not made absolute.
  EXPECT_EQ(*layout.resolve(), "runtime");
}

// A release build never takes a runtime from the working directory; a development build still
// prefers it. The override wins in both.
TEST(ResolveRuntimeDir, InstalledOrderIgnoresTheWorkingDirectory) {
  const std::string cwdDev = "/work/desktop/runtime/dist/server.js";
  const std::string cwdRuntime = "/work/runtime/dist/server.js";
  const std::string installed = "/opt/kb/bin/resources/runtime/dist/server.js";
  const std::string beside = "/opt/kb/runtime/dist/server.js";
  struct Case {
    std::set<std::string> files;
    std::string development;  // what each order finds ("" for the not-found error)
    std::string release;
  };
  // The cases with only a file under /work are the telling ones: the development order finds it,
  // while the installed order must report that nothing was found.
  const Case cases[] = {
      {{cwdRuntime, installed}, "/work/runtime", "/opt/kb/bin/resources/runtime"},
      {{cwdDev, cwdRuntime, beside}, "/work/desktop/runtime", "/opt/kb/runtime"},
      {{cwdRuntime}, "/work/runtime", ""},
      {{cwdDev}, "/work/desktop/runtime", ""},
      {{installed}, "/opt/kb/bin/resources/runtime", "/opt/kb/bin/resources/runtime"},
  };
  for (const auto& c : cases) {
    Layout layout{PathStyle::posix, "/opt/kb/bin/kestrelbay", "/work", c.files, std::nullopt};
    for (auto [order, want] : {std::pair{RuntimeSearch::development, c.development},
                               std::pair{RuntimeSearch::installed, c.release}}) {
      layout.order = order;
      auto got = layout.resolve();
      const std::string label = (order == RuntimeSearch::installed ? "installed, " : "dev, ") +
                                (want.empty() ? std::string("not found") : want);
      if (want.empty()) {
        // Reading *got here is fine although an error is expected: gtest evaluates the streamed
        // values only when the assertion fails, and then got holds a path.
        ASSERT_FALSE(got.ok()) << label << " found " << *got;
        EXPECT_EQ(got.message(), kRuntimeNotFound) << label;
      } else {
        ASSERT_TRUE(got.ok()) << label << ": " << got.message();
        EXPECT_EQ(*got, want) << label;
      }
      // The same layout is asked again with an override, which must win whether or not the plain
      // search found something. The reset afterwards lets the next order start without one.
      layout.overrideDir = "/srv/rt";
      EXPECT_EQ(layout.resolve().value(), "/srv/rt") << label;
      layout.overrideDir.reset();
    }
  }
  // Without a working directory the installed order still finds the installation.
  Layout noCwd{PathStyle::windows,
               "C:\\app\\Kestrelbay.exe",
               std::nullopt,
               {"C:\\app\\resources\\runtime\\dist\\server.js"},
               std::nullopt};
  // This order never asks for the working directory, so the failing lookup cannot affect the
  // result.
  noCwd.order = RuntimeSearch::installed;
  EXPECT_EQ(noCwd.resolve().value(), "C:\\app\\resources\\runtime");
}

// The folder found, its dist folder, the script and the server's executable must be safe from
// other users; a missing one is left to the launch. The override is checked as well.
TEST(ResolveRuntimeDir, RefusesAFolderOthersCanChange) {
  const std::string dir = "/opt/kb/resources/runtime";
  // One status for each way checkRuntimeFolder can react: failed_precondition is reported as
  // changeable by others, not_found is passed over, and another code is reported as a check that
  // failed.
  const Status refused = Status::Error(StatusCode::failed_precondition, "X is writable");
  const Status missing = Status::Error(StatusCode::not_found, "X: No such file or directory");
  const Status denied = Status::Error(StatusCode::unknown, "check X: Permission denied");
  struct Case {
    std::string path;
    Status says;
    std::string want;  // the error, "" for the folder to be taken
  };
  const std::string changeable = "runtime folder " + dir + " can be changed by other users: ";
  // The last case refuses a path that the search never asks about, so the folder is still taken.
  const Case cases[] = {
      {dir, refused, changeable + "X is writable"},
      {dir + "/dist", refused, changeable + "X is writable"},
      {dir + "/dist/server.js", refused, changeable + "X is writable"},
      {dir + "/node-runtime", refused, changeable + "X is writable"},
      {dir + "/node-runtime", missing, ""},
      {dir + "/node-runtime", denied,
       "runtime folder " + dir + " could not be checked: check X: Permission denied"},
      {"/opt/kb/resources/other", refused, ""},
  };
  for (const auto& c : cases) {
    // Both rounds expect the same outcome, since the found folder and the override go through the
    // same check.
    for (bool viaOverride : {false, true}) {
      Layout layout{
          PathStyle::posix, "/opt/kb/kestrelbay", "/work", {dir + "/dist/server.js"}, std::nullopt};
      if (viaOverride) layout.overrideDir = dir;
      // Just one path gets an answer of its own; the others pass, so a refusal can only come from
      // the path under test.
      layout.owners[c.path] = c.says;
      auto got = layout.resolve();
      const std::string label =
          c.path + " " + c.says.message() + (viaOverride ? " (override)" : "");
      if (c.want.empty()) {
        ASSERT_TRUE(got.ok()) << label << ": " << got.message();
        EXPECT_EQ(*got, dir) << label;
      } else {
        ASSERT_FALSE(got.ok()) << label;
        EXPECT_EQ(got.message(), c.want) << label;
      }
    }
  }
}

// The real check on this system's files (POSIX modes; Windows keeps its access lists and is
// not checked).
TEST(ResolveRuntimeDir, RealFilesThatOthersCanWriteAreRefused) {
  if (platform::pathStyle() == PathStyle::windows) {
    GTEST_SKIP() << "Windows folders are protected by their access lists, not checked here";
  }
  test::TempDir tmp;
  const std::string dir = tmp.file("runtime");
  ASSERT_TRUE(platform::makeDirectories(dir + "/dist").ok());
  // Empty files are enough, because the search looks at existence and permissions and not at
  // content.
  ASSERT_TRUE(platform::writeFile(dir + "/dist/server.js", "").ok());
  ASSERT_TRUE(platform::writeFile(dir + "/node-runtime", "").ok());
  test::ScopedEnv env("KESTRELBAY_RUNTIME_DIR", dir);
  // The untouched folder must pass first; otherwise the refusals below would not prove that the
  // added bit caused them.
  ASSERT_EQ(resolveRuntimeDir(RuntimeSearch::development).value(), dir);

  const fs::perms loose[] = {fs::perms::group_write, fs::perms::others_write};
  for (const std::string& path :
       {dir, dir + "/dist", dir + "/dist/server.js", dir + "/node-runtime"}) {
    // Four paths with two bits each make eight rounds, and each round loosens one bit on one path.
    for (fs::perms bit : loose) {
      fs::permissions(path, bit, fs::perm_options::add);
      auto got = resolveRuntimeDir(RuntimeSearch::development);
      // The bit is taken away before the assertions, because a failing ASSERT leaves the test at
      // once and would otherwise leave the path loosened.
      fs::permissions(path, bit, fs::perm_options::remove);
      ASSERT_FALSE(got.ok()) << path;
      // rfind with start position 0 can match only at the beginning, so this tests the prefix and
      // leaves open what follows it.
      EXPECT_EQ(got.message().rfind("runtime folder " + dir + " can be changed by other users: " +
                                        path + " can be written by its group or by others",
                                    0),
                0u)
          << got.message();
    }
  }
  // Accepted again once every added bit is gone.
  EXPECT_EQ(resolveRuntimeDir(RuntimeSearch::development).value(), dir);
}

}  // namespace
}  // namespace kb
