/*
 * These tests run the marker class on real files in a temporary folder, except for the first,
 * which checks paths as text in both path styles. The fixture creates the installation folder, and
 * the tests play the installer by writing the probation and restored files beside it. They then
 * look at the returned value and at what is left on disk. Since an object proves a start at most
 * once, a new object stands for a new process.
 */
#include "main/installation_markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/path.h"
#include "fixtures/lib/test_util.h"
#include "platform/system.h"

namespace kb {
namespace {

// Paths are computed from text alone, so Windows rows run on POSIX and the other way round.
TEST(InstallationMarkers, TheFilesAreSiblingsOfTheInstallationFolder) {
  struct Case {
    std::string dir;
    PathStyle style;
    std::string probation;  // empty: no files at all
  };
  // Cleaning drops the trailing slash, so the first two rows give the same path. "/opt" has the
  // root as its parent and still gets files, while "/" and "C:\" are their own parents and get
  // none. Forward slashes in a Windows path come out as backslashes.
  const Case cases[] = {
      {"/home/u/.local/lib/kestrelbay", PathStyle::posix, "/home/u/.local/lib/.kestrelbay.probation"},
      {"/home/u/.local/lib/kestrelbay/", PathStyle::posix, "/home/u/.local/lib/.kestrelbay.probation"},
      {"/home/u/build/linux/bin", PathStyle::posix, "/home/u/build/linux/.bin.probation"},
      {"/opt", PathStyle::posix, "/.opt.probation"},
      {"/", PathStyle::posix, ""},
      {"", PathStyle::posix, ""},
      {R"(C:\Users\u\AppData\Local\Programs\Kestrelbay)", PathStyle::windows,
       R"(C:\Users\u\AppData\Local\Programs\.Kestrelbay.probation)"},
      {"C:/Users/u/Programs/Kestrelbay", PathStyle::windows, R"(C:\Users\u\Programs\.Kestrelbay.probation)"},
      {R"(\\server\share\Kestrelbay)", PathStyle::windows, R"(\\server\share\.Kestrelbay.probation)"},
      {R"(C:\)", PathStyle::windows, ""},
  };
  for (const Case& c : cases) {
    const InstallationMarkers markers(c.dir, c.style);
    EXPECT_EQ(markers.file(kProbationSuffix), c.probation) << c.dir;
  }
  const InstallationMarkers markers("/home/u/.local/lib/kestrelbay", PathStyle::posix);
  EXPECT_EQ(markers.file(kProvedSuffix), "/home/u/.local/lib/.kestrelbay.proved");
  EXPECT_EQ(markers.file(kFailedVersionsSuffix), "/home/u/.local/lib/.kestrelbay.failed-versions");
  EXPECT_EQ(markers.file(kRestoredSuffix), "/home/u/.local/lib/.kestrelbay.restored");
}

// An installation folder `kestrelbay` in a temporary folder of the test's own.
class MarkersTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  MarkersTest() : dir_(tmp_.file("kestrelbay")) {
    EXPECT_TRUE(platform::makeDirectories(dir_).ok());
  }
  // Spells the name out without calling file(), so a mistake there cannot appear on both sides of
  // a comparison.
  std::string marker(const char* suffix) const {
    return tmp_.file(std::string(".kestrelbay.") + suffix);
  }
  // The folder's entries other than the installation itself.
  std::vector<std::string> besides() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(tmp_.path()))) {
      if (e.path().filename() != "kestrelbay") names.push_back(e.path().filename().string());
    }
    // A directory iterator gives its entries in no specified order; sorting makes the list
    // comparable with a literal one.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay declared before dir_, whose initializer asks it for a path: members are initialized
  // in declaration order.
  test::TempDir tmp_;
  std::string dir_;
};

TEST_F(MarkersTest, TheFirstRunningProvesTheStartOnlyWhenTheProbationIsForThisVersion) {
  struct Case {
    std::optional<std::string> probation;  // nullopt: none
    bool proves;
  };
  // All rows are tried with version 1.0.2. A first line that reads 1.0.2 is not enough:
  // "1.0.2\n1.0.1" lacks the last line break, and the whole list is then refused, not just its
  // second line.
  const Case cases[] = {
      {std::nullopt, false},
      {"1.0.2\n1.0.1\n", true},
      {"1.0.2\n", true},  // the previous version's line missing still names this one
      {"1.0.3\n1.0.2\n", false},  // a probation for another version
      {"1.0.1\n1.0.2\n", false},  // this one is the previous version
      {"1.0.2\n1.0.1", false},    // garbled: cut short
      {"1.0.2\r\n1.0.1\r\n", false},
      {"1.0.2 \n", false},
      {"", false},
      {"\x7f" "ELF", false},
  };
  for (const Case& c : cases) {
    // The rows share one folder, so both markers of the previous row are cleared first. The
    // results are dropped because either file may be absent.
    SCOPED_TRACE(c.probation.value_or("(none)"));
    (void)platform::removeFile(marker(kProbationSuffix));
    (void)platform::removeFile(marker(kProvedSuffix));
    if (c.probation) {
      ASSERT_TRUE(platform::writeFile(marker(kProbationSuffix), *c.probation).ok());
    }
    // Made inside the loop because the once-only flag lives in the object: a shared one would
    // answer false from the second row on.
    InstallationMarkers markers(dir_, platform::pathStyle());  // a process of its own
    const Result<bool> proved = markers.proveStart("1.0.2");
    ASSERT_TRUE(proved.ok()) << proved.message();
    EXPECT_EQ(*proved, c.proves);
    if (c.proves) {
      EXPECT_EQ(test::readAll(marker(kProvedSuffix)), "1.0.2\n");
      // Owner read and write is the 0600 that proveStart() passes; these permission bits are
      // compared on POSIX only.
      if (platform::pathStyle() == PathStyle::posix) {
        EXPECT_EQ(std::filesystem::status(std::filesystem::u8path(marker(kProvedSuffix)))
                          .permissions() &
                      std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      }
    } else {
      EXPECT_FALSE(platform::pathExists(marker(kProvedSuffix)));
    }
    // The probation file is the installer's: it stays as it was, and no temporary file is left.
    std::vector<std::string> expected;
    // Pushed in the sorted order that besides() returns: "probation" comes before "proved".
    if (c.probation) expected.push_back(".kestrelbay.probation");
    if (c.proves) expected.push_back(".kestrelbay.proved");
    EXPECT_EQ(besides(), expected);
    if (c.probation) {
      EXPECT_EQ(test::readAll(marker(kProbationSuffix)), *c.probation);
    }
  }
}

// Covers the once-only flag in three situations: simultaneous calls, a call after a success, and a
// call after a first one that found nothing.
TEST_F(MarkersTest, OnlyTheFirstRunningOfAProcessDoesAnything) {
  ASSERT_TRUE(platform::writeFile(marker(kProbationSuffix), "1.0.2\n1.0.1\n").ok());
  InstallationMarkers markers(dir_, platform::pathStyle());
  // State changes reach the program on several threads at once.
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const Result<bool> proved = markers.proveStart("1.0.2");
      // A call that loses the race is no error; it gives false, so only a written proof is
      // counted.
      if (proved.ok() && *proved) ++written;
    });
  }
  // Joining first makes the count final and keeps the locals alive that the threads hold by
  // reference.
  for (std::thread& t : threads) t.join();
  // Of eight calls one finds the flag unset and writes; the other seven return before reading the
  // probation file.
  EXPECT_EQ(written.load(), 1);
  // The installer took the proof away; a later "running" of the same process writes nothing.
  ASSERT_TRUE(platform::removeFile(marker(kProvedSuffix)).ok());
  // The probation file still names 1.0.2, so the flag alone keeps the proof from being written
  // again.
  const Result<bool> again = markers.proveStart("1.0.2");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(platform::pathExists(marker(kProvedSuffix)));

  // Nor does a first "running" that found no probation make a later one look again.
  ASSERT_TRUE(platform::removeFile(marker(kProbationSuffix)).ok());
  // A new object, since the flag of the first is already used up.
  InstallationMarkers other(dir_, platform::pathStyle());
  EXPECT_FALSE(*other.proveStart("1.0.2"));
  ASSERT_TRUE(platform::writeFile(marker(kProbationSuffix), "1.0.2\n1.0.1\n").ok());
  // The file would now match, but the call before has spent this object's only try.
  EXPECT_FALSE(*other.proveStart("1.0.2"));
  EXPECT_FALSE(platform::pathExists(marker(kProvedSuffix)));
}

TEST_F(MarkersTest, AProofThatCannotBeWrittenSaysWhy) {
  ASSERT_TRUE(platform::writeFile(marker(kProbationSuffix), "1.0.2\n1.0.1\n").ok());
  // A file cannot take the place of a directory, so the write fails after the probation check has
  // passed.
  ASSERT_TRUE(platform::makeDirectories(marker(kProvedSuffix)).ok());  // in the proof's place
  InstallationMarkers markers(dir_, platform::pathStyle());
  const Result<bool> proved = markers.proveStart("1.0.2");
  EXPECT_FALSE(proved.ok());
  // The message has to contain the path of the proof, so that a reader can tell which file was
  // refused.
  EXPECT_NE(proved.message().find(".kestrelbay.proved"), std::string::npos) << proved.message();
}

TEST_F(MarkersTest, ARestoreIsReportedOnlyToTheVersionRestored) {
  struct Case {
    std::optional<std::string> content;
    std::optional<RestoredVersions> restored;
  };
  // The reader is version 1.0.2, which has to stand on the second of exactly two lines.
  // "1.0.2\n1.0.1\n" has it on the first, where the failed version belongs. One line or three give
  // nothing, and neither does a first line with words after the version.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"1.0.3\n1.0.2\n", RestoredVersions{"1.0.3", "1.0.2"}},
      {"2.0.0-rc.1\n1.0.2\n", RestoredVersions{"2.0.0-rc.1", "1.0.2"}},
      {"1.0.2\n1.0.1\n", std::nullopt},  // another version was restored
      {"1.0.3\n", std::nullopt},
      {"1.0.2\n", std::nullopt},
      {"1.0.3\n1.0.2\n1.0.1\n", std::nullopt},
      {"1.0.3\n1.0.2", std::nullopt},
      {"1.0.3\r\n1.0.2\r\n", std::nullopt},
      {"1.0.3 could not start\n1.0.2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("(none)"));
    (void)platform::removeFile(marker(kRestoredSuffix));
    if (c.content) {
      ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), *c.content).ok());
    }
    const InstallationMarkers markers(dir_, platform::pathStyle());
    EXPECT_EQ(markers.restored("1.0.2"), c.restored);
  }
  EXPECT_EQ(restoredReport({"1.0.3", "1.0.2"}), "Kestrelbay 1.0.3 could not start; 1.0.2 was restored");

  // The same object serves both removals, as removeRestored() keeps no state between calls.
  const InstallationMarkers markers(dir_, platform::pathStyle());
  ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), "1.0.3\n1.0.2\n").ok());
  EXPECT_TRUE(markers.removeRestored().ok());
  EXPECT_FALSE(platform::pathExists(marker(kRestoredSuffix)));
  EXPECT_TRUE(markers.removeRestored().ok());  // already gone

  // Without an installation folder nothing is read or written.
  ASSERT_TRUE(platform::writeFile(marker(kRestoredSuffix), "1.0.3\n1.0.2\n").ok());
  // An empty folder leaves the object without paths, although a valid report lies beside dir_.
  InstallationMarkers none("", platform::pathStyle());
  EXPECT_EQ(none.restored("1.0.2"), std::nullopt);
  EXPECT_TRUE(none.removeRestored().ok());
  EXPECT_FALSE(*none.proveStart("1.0.2"));
  // The report written above is still there, so the successful removeRestored() of the object
  // without files touched nothing.
  EXPECT_TRUE(platform::pathExists(marker(kRestoredSuffix)));
}

}  // namespace
}  // namespace kb
