// The contract of platform/system.h that every backend passes: written against the headers only and
// compiled into each backend's test program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "support/platform/contract_test_support.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- Environment ----

TEST(SystemEnvironment, SetGetRemoveAndList) {
  // The mixed case matters: `asciiLower` below has to give a different spelling, or the checks of
  // case handling would compare a name with itself.
  const std::string name = "KB_Contract_Test_Variable";
  const std::string otherCase = asciiLower(name);
  ScopedEnv restore(name, std::nullopt);
  ScopedEnv restoreOtherCase(otherCase, std::nullopt);

  // The value holds an equals sign, so an entry must be split at its first one, and two-byte UTF-8
  // characters, so a backend that converts between encodings must bring them back unchanged.
  const std::string value = "value with = and spaces, gr\xC3\xBC\xC3\x9F";
  ASSERT_TRUE(setEnv(name, value).ok());
  EXPECT_EQ(getEnv(name), value);
  EXPECT_THAT(environmentEntries(), Contains(name + "=" + value));
  // Another case of the name finds the variable only where the system ignores case.
  EXPECT_EQ(getEnv(otherCase),
            envNamesIgnoreCase() ? std::optional<std::string>(value) : std::nullopt);
  // Setting it under another case changes the same variable only there.
  ASSERT_TRUE(setEnv(otherCase, "other").ok());
  // Where case counts, the write above made a second variable and the first keeps its value; where
  // it doesn't, "other" has replaced that value. The removal below splits the same way.
  EXPECT_EQ(getEnv(name), envNamesIgnoreCase() ? "other" : value);
  ASSERT_TRUE(setEnv(otherCase, std::nullopt).ok());
  EXPECT_EQ(getEnv(name), envNamesIgnoreCase() ? std::nullopt : std::optional<std::string>(value));

  ASSERT_TRUE(setEnv(name, "").ok());
  EXPECT_EQ(getEnv(name), std::optional<std::string>("")) << "set but empty is not unset";

  // At 5000 characters the value outgrows a small fixed buffer, so a backend that reads into one
  // has to notice and grow it instead of cutting the value short.
  const std::string longValue(5000, 'x');
  ASSERT_TRUE(setEnv(name, longValue).ok());
  EXPECT_EQ(getEnv(name), longValue);

  ASSERT_TRUE(setEnv(name, std::nullopt).ok());
  EXPECT_EQ(getEnv(name), std::nullopt);
  // The equals sign in the prefix ties the match to this exact name; without it, a longer name
  // with the same beginning would count as a leftover.
  EXPECT_THAT(environmentEntries(), Not(Contains(StartsWith(name + "="))));
  EXPECT_TRUE(setEnv(name, std::nullopt).ok()) << "removing an unset variable is no error";
}

TEST(SystemEnvironment, RefusesNamesAndValuesTheSystemCantHold) {
  ScopedEnv restoreA("KB_CONTRACT_A", std::nullopt);
  ScopedEnv restoreNul("KB_CONTRACT_NUL", std::nullopt);
  // The explicit lengths keep the embedded NULs, at which a string built from the bare literal
  // would end. Passed on as C strings, the third name would set KB_CONTRACT_A and the fourth value
  // would arrive as "a". The second name, joined to its value as KB_CONTRACT_A=B=x, would set
  // KB_CONTRACT_A to "B=x". The two `getEnv` checks after the loop catch such partial successes.
  const struct {
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"", "x"},
      {"KB_CONTRACT_A=B", "x"},
      {std::string("KB_CONTRACT_A\0B", 15), "x"},
      {"KB_CONTRACT_NUL", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const Status s = setEnv(c.name, c.value);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(s.message().empty());
  }
  // Nothing was set in their place.
  EXPECT_EQ(getEnv("KB_CONTRACT_A"), std::nullopt);
  EXPECT_EQ(getEnv("KB_CONTRACT_NUL"), std::nullopt);
}

// ---- Paths ----

TEST(SystemPaths, ThisProgramAndTheWorkingDirectory) {
  const PathStyle style = pathStyle();
  const Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_TRUE(isAbsolutePath(*exe, style)) << *exe;
  // Cleaning must change nothing, which means the backend already returns the path in clean form.
  // The `absolutePath` check at the end of this test relies on that.
  EXPECT_EQ(cleanPath(*exe, style), *exe);
  EXPECT_TRUE(pathExists(*exe));
  // This test program: platform_<backend>_test, with the ending of programs of this system, the
  // same as the runtime's.
  const std::string name = exe->substr(dirName(*exe, style).size() + 1);
  EXPECT_THAT(name, StartsWith("platform_"));
  // Lower-cased first, so that an ending written .EXE passes as well.
  EXPECT_THAT(asciiLower(name), EndsWith("_test" + test::programSuffix()));
  EXPECT_EQ(runtimeExecutableName(), "node-runtime" + test::programSuffix());
  EXPECT_TRUE(test::programSuffix().empty() || test::programSuffix() == ".exe");

  const Result<std::string> cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.message();
  EXPECT_TRUE(isAbsolutePath(*cwd, style)) << *cwd;
  // Compared as files, not as text, because "." and the full path are two spellings of one
  // directory.
  EXPECT_TRUE(test::sameFile(*cwd, ".")) << *cwd;

  // The "." drops out and "b/.." cancels itself, which leaves a/c.txt under the working directory.
  // None of these names is created first: the result comes from the text of the path. The input
  // has forward slashes on each system, while the expected path is joined in the system's own
  // style.
  const Result<std::string> relative = absolutePath("a/./b/../c.txt");
  ASSERT_TRUE(relative.ok()) << relative.message();
  EXPECT_EQ(*relative, joinPath({*cwd, "a", "c.txt"}, style));
  const Result<std::string> absolute = absolutePath(*exe);
  ASSERT_TRUE(absolute.ok()) << absolute.message();
  EXPECT_EQ(*absolute, *exe) << "an absolute path stays as it is";
}

TEST(SystemPaths, TheTemporaryDirectoryExists) {
  const std::string temp = tempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(isAbsolutePath(temp, pathStyle())) << temp;
  EXPECT_TRUE(pathExists(temp));
  EXPECT_EQ(cleanPath(temp, pathStyle()), temp) << "no trailing separator";
}

// ---- Files ----

TEST(SystemFiles, WriteAndReadKeepEveryByte) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  // The length 17 covers the literal's 16 characters and its terminating NUL, so the data also
  // ends in a NUL. The CR LF pair and the lone LF would expose line-end translation, the inner NUL
  // a C-string write, and 0xFF, which is never valid in UTF-8, a text conversion.
  const std::string data("line\r\nnul\0byte\xff\n", 17);
  ASSERT_TRUE(writeFile(path, data).ok());
  EXPECT_EQ(readFile(path).value(), data);
  ASSERT_TRUE(writeFile(path, "short").ok());
  EXPECT_EQ(readFile(path).value(), "short") << "writeFile truncates";

  // 196625 bytes, 17 more than three blocks of 64 KiB: a backend that works in blocks has to loop
  // and then handle a short last one.
  const std::string big = test::bulkBytes(3 * 65536 + 17);
  ASSERT_TRUE(writeFile(path, big).ok());
  // Compared inside `EXPECT_TRUE` so that a failure doesn't print both large strings.
  EXPECT_TRUE(readFile(path).value() == big);

  // Names beyond ASCII.
  const std::string named = dir.file("gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC.txt");
  ASSERT_TRUE(writeFile(named, "x").ok());
  EXPECT_TRUE(pathExists(named));
  EXPECT_EQ(readFile(named).value(), "x");
  // Reading back through the same backend could hide a wrong name conversion made equally in both
  // directions; the directory listing shows the name that was really stored.
  EXPECT_EQ(test::entriesOf(dir.path()),
            (std::set<std::string>{"data.bin", "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC.txt"}));
  ASSERT_TRUE(removeFile(named).ok());
  EXPECT_FALSE(pathExists(named));
}

TEST(SystemFiles, FileErrorsNameThePath) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  const Result<std::string> read = readFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.message(), HasSubstr(missing));
  EXPECT_EQ(read.code(), StatusCode::not_found);
  // On POSIX a directory can be opened for reading and the error comes with the first read, so
  // checking the open alone would not be enough.
  EXPECT_FALSE(readFile(dir.path()).ok()) << "a directory is not a readable file";
  EXPECT_FALSE(pathExists(missing));

  const Status removed = removeFile(missing);
  ASSERT_FALSE(removed.ok());
  EXPECT_THAT(removed.message(), HasSubstr(missing));
  EXPECT_EQ(removed.code(), StatusCode::not_found);

  // Two levels are missing. `writeFile` creates a file but not its parents, and the error has to
  // carry the full path that was asked for.
  const std::string inMissingDir = joinPath({dir.path(), "no", "such", "f.txt"}, pathStyle());
  const Status written = writeFile(inMissingDir, "x");
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.message(), HasSubstr(inMissingDir));
  EXPECT_EQ(written.code(), StatusCode::not_found);
}

TEST(SystemFiles, AppendingAndTruncatingHandles) {
  TempDir dir;
  const std::string path = dir.file("tray.log");
  ASSERT_TRUE(writeFile(path, std::string("old\0\n", 5)).ok());
  {
    // Two handles at once, as the log writer and the failure path have: each writes at the end.
    Result<std::unique_ptr<WritableFile>> first = openForAppend(path);
    Result<std::unique_ptr<WritableFile>> second = openForAppend(path);
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(second.ok()) << second.message();
    // The order of the calls is the test. Handles that kept their own offsets would overwrite each
    // other, as both were opened at offset 5; handles that buffered until `close` would put
    // "three" before "two". The expected content is 5 + 4 + 4 + 6 = 19 bytes.
    ASSERT_TRUE((*first)->write("one\n").ok());
    ASSERT_TRUE((*second)->write("two\n").ok());
    ASSERT_TRUE((*first)->write("three\n").ok());
    EXPECT_TRUE((*first)->close().ok());
    EXPECT_TRUE((*second)->close().ok());
    EXPECT_FALSE((*first)->write("late").ok()) << "a closed file refuses writes";
  }
  EXPECT_EQ(readFile(path).value(), std::string("old\0\none\ntwo\nthree\n", 19));

  Result<std::unique_ptr<WritableFile>> created = openForAppend(dir.file("new.log"));
  ASSERT_TRUE(created.ok()) << created.message();
  ASSERT_TRUE((*created)->write("x").ok());
  ASSERT_TRUE((*created)->close().ok());
  EXPECT_EQ(readFile(dir.file("new.log")).value(), "x") << "a missing file is created";

  // The first target still holds the 19 bytes from above, the second doesn't exist yet. Both must
  // end up as exactly "new", which covers emptying and creating.
  for (const std::string& target : {path, dir.file("fresh.log")}) {
    Result<std::unique_ptr<WritableFile>> truncated = openForTruncate(target);
    ASSERT_TRUE(truncated.ok()) << truncated.message();
    ASSERT_TRUE((*truncated)->write("new").ok());
    ASSERT_TRUE((*truncated)->close().ok());
    EXPECT_EQ(readFile(target).value(), "new") << target;
  }
  EXPECT_FALSE(openForAppend(dir.file("no/such/dir.log")).ok());
}

TEST(SystemFiles, ReplaceAtomicallyLeavesOnlyTheTarget) {
  TempDir dir;
  const std::string path = dir.file("desktop-config.json");
  ASSERT_TRUE(replaceFileAtomically(path, "first").ok()) << "a missing target is created";
  // Puts known old content in place, so that the next call replaces a file this test wrote
  // directly.
  ASSERT_TRUE(writeFile(path, "old").ok());
  ASSERT_TRUE(replaceFileAtomically(path, "second").ok());
  EXPECT_EQ(readFile(path).value(), "second");
  EXPECT_EQ(test::entriesOf(dir.path()), std::set<std::string>{"desktop-config.json"});
}

TEST(SystemFiles, AFailedReplaceKeepsTheOldAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a directory holding a file: the write can succeed, the rename can't.
  const std::string target = dir.file("target");
  ASSERT_TRUE(makeDirectories(target).ok());
  const std::string kept = joinPath({target, "kept"}, pathStyle());
  ASSERT_TRUE(writeFile(kept, "old").ok());
  Status s = replaceFileAtomically(target, "new");
  ASSERT_FALSE(s.ok());
  // The message must name the path the caller gave, not the temporary file whose rename failed.
  EXPECT_THAT(s.message(), HasSubstr(target));
  EXPECT_EQ(readFile(kept).value(), "old");

  // The parent is a regular file: not even a temporary file can be made.
  ASSERT_TRUE(writeFile(dir.file("plain"), "still here").ok());
  EXPECT_FALSE(
      replaceFileAtomically(joinPath({dir.path(), "plain", "child"}, pathStyle()), "new").ok());
  EXPECT_EQ(readFile(dir.file("plain")).value(), "still here");

  // Unlike `makeDirectories`, a replace doesn't create the missing parent.
  EXPECT_FALSE(
      replaceFileAtomically(joinPath({dir.path(), "no", "f.json"}, pathStyle()), "x").ok());
  const std::string separator = pathStyle() == PathStyle::windows ? "\\" : "/";
  EXPECT_FALSE(replaceFileAtomically(dir.path() + separator, "x").ok()) << "no file name";
  // Checked after all four failed calls, so a temporary file left by one of them, or a directory
  // "no" made on the way, would show up here. The next line does the same inside the target.
  EXPECT_EQ(test::entriesOf(dir.path()), (std::set<std::string>{"plain", "target"}));
  EXPECT_EQ(test::entriesOf(target), std::set<std::string>{"kept"});
}

TEST(SystemFiles, MakeDirectoriesCreatesEveryLevelAndRefusesFilesInTheWay) {
  TempDir dir;
  const std::string separator = pathStyle() == PathStyle::windows ? "\\" : "/";
  const std::string deep = joinPath({dir.path(), "a", "b", "c"}, pathStyle());
  // The trailing separator must not count as one more, empty level.
  ASSERT_TRUE(makeDirectories(deep + separator).ok());
  EXPECT_TRUE(pathExists(deep));
  EXPECT_TRUE(makeDirectories(deep).ok()) << "an existing directory is no error";
  ASSERT_TRUE(writeFile(joinPath({deep, "f"}, pathStyle()), "x").ok()) << "it is a directory";

  const std::string plain = dir.file("plain");
  ASSERT_TRUE(writeFile(plain, "x").ok());
  const Status onFile = makeDirectories(plain);
  ASSERT_FALSE(onFile.ok());
  EXPECT_THAT(onFile.message(), HasSubstr(plain));
  const Status belowFile = makeDirectories(joinPath({plain, "below"}, pathStyle()));
  ASSERT_FALSE(belowFile.ok());
  // This holds whether the error names the file in the way or the full path below it, since the
  // second begins with the first.
  EXPECT_THAT(belowFile.message(), HasSubstr(plain));
}

// What the program makes for itself (its data directory, its files) is never taken for
// something another user could change, on any backend.
TEST(SystemFiles, WhatThisProgramMadeIsOnlyItsOwnersToChange) {
  TempDir dir;
  // Neither "data" nor "Kestrelbay" exists yet, so `makeDirectories` creates both levels with its
  // default mode 0700, and the check sees permissions this program asked for.
  const std::string own = joinPath({dir.path(), "data", "Kestrelbay"}, pathStyle());
  ASSERT_TRUE(makeDirectories(own).ok());
  const std::string file = joinPath({own, "desktop-config.json"}, pathStyle());
  // The file checked here began as the temporary file and was renamed into place, so its
  // permissions are the ones the temporary file got. The log below is created directly by
  // `writeFile`, which covers the other way.
  ASSERT_TRUE(replaceFileAtomically(file, "{}").ok());
  const std::string log = joinPath({own, "tray.log"}, pathStyle());
  ASSERT_TRUE(writeFile(log, "x").ok());
  for (TrustedOwner rule : {TrustedOwner::this_user, TrustedOwner::this_user_or_administrator}) {
    for (const std::string& path : {own, file, log}) {
      Status s = checkOnlyOwnerCanChange(path, rule);
      EXPECT_TRUE(s.ok()) << path << ": " << s.message();
    }
  }
}

TEST(SystemFiles, RenameMovesTheFile) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "A").ok());
  ASSERT_TRUE(renameFile(dir.file("a"), dir.file("c")).ok());
  EXPECT_FALSE(pathExists(dir.file("a")));
  EXPECT_EQ(readFile(dir.file("c")).value(), "A");
  EXPECT_TRUE(makeOwnerExecutable(dir.file("c")).ok());

  // The rename above already moved "a" away, so the source is missing now. The error has to name
  // the source, and no empty target may appear.
  const Status missing = renameFile(dir.file("a"), dir.file("d"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr(dir.file("a")));
  EXPECT_EQ(missing.code(), StatusCode::not_found);
  EXPECT_FALSE(pathExists(dir.file("d")));
}

// ---- Random ----

TEST(SystemRandom, FillsLargeAndSmallBuffers) {
  std::vector<std::uint8_t> a(32), b(32), big(3 << 20);
  ASSERT_TRUE(randomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(randomBytes(b.data(), b.size()).ok());
  // Two independent 32-byte fills agree with a chance of 1 in 2^256, so equality means the source
  // repeats itself or wrote nothing.
  EXPECT_NE(a, b);
  // Every byte is written: the last 16 KiB of a large buffer hold every byte value, where a short
  // fill would leave zeros.
  ASSERT_TRUE(randomBytes(big.data(), big.size()).ok());
  // In 16384 random bytes each value is expected 64 times, so one missing by chance is practically
  // ruled out. The buffer is 3 MiB because a system source may deliver less per call than was
  // asked for, and the backend then has to go on until the end.
  const std::set<std::uint8_t> tail(big.end() - 16384, big.end());
  EXPECT_EQ(tail.size(), 256u);
  // A size of zero succeeds even with a null pointer, so callers needn't treat an empty buffer
  // apart.
  EXPECT_TRUE(randomBytes(nullptr, 0).ok());
}

// ---- Local time ----

// UTC seconds of a civil date and time.
std::int64_t utcSeconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
  // Dividing the day count by one second converts it to a plain number of seconds: 1970-01-02 is
  // one day, so 86400.
  return day.time_since_epoch() / seconds(1) + h * 3600 + mi * 60 + s;
}

// Parses "YYYY-MM-DDThh:mm:ss" and a zone ("Z" or "+hh:mm"/"-hh:mm") back to UTC seconds.
std::optional<std::int64_t> parseRfc3339(const std::string& text) {
  // `consumed` starts at 0 because `sscanf` reaches %n only after all six fields matched, and %n
  // isn't counted in the return value of 6. Requiring 19 characters rejects unpadded fields:
  // "2025-3-4T..." would also match six numbers, but in fewer characters.
  int y, mo, d, h, mi, s, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
          6 ||
      consumed != 19) {
    return std::nullopt;
  }
  const std::string zone = text.substr(19);
  int offset = 0;
  if (zone != "Z") {
    int zh, zm, zc = 0;
    // Six characters are the sign and "hh:mm"; `zc` counts from after the sign, so a complete zone
    // gives 5.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &zc) != 2 || zc != 5) {
      return std::nullopt;
    }
    // The sign applies to hours and minutes together: "-03:30" becomes -(3 * 60 + 30) = -210.
    offset = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
    if (offset == 0) return std::nullopt;  // a zero offset is written "Z"
  }
  // Local time runs ahead of UTC by the offset, so the offset is subtracted: 09:15:02+01:00 is
  // 08:15:02 UTC.
  return utcSeconds(y, mo, d, h, mi, s) - offset * 60;
}

TEST(SystemTime, LocalTimeNamesTheSameMomentWithItsOffset) {
  using namespace std::chrono;
  const std::int64_t now = floor<seconds>(system_clock::now()).time_since_epoch().count();
  // The first moment is a full day after the epoch, so it stays in 1970 or later in zones west of
  // UTC too. The next two fall in March and July 2025, where a zone with summer time can have
  // different offsets. The fourth is the last second of 2099 in UTC, beyond what a signed 32-bit
  // count of seconds holds.
  for (std::int64_t unix : {std::int64_t{86400}, std::int64_t{1741076102}, std::int64_t{1751328000},
                            std::int64_t{4102444799}, now}) {
    SCOPED_TRACE(unix);
    // Whole seconds: what is below one is dropped.
    const system_clock::time_point t{seconds(unix) + milliseconds(999)};
    // With 999 milliseconds added, a backend that rounds instead of dropping the fraction lands
    // one second late and fails the comparison below.
    const LocalTime local = localTime(t);
    // 840 minutes either way; UTC+14 is the largest offset in use.
    EXPECT_LE(std::abs(local.offsetMinutes), 14 * 60);
    // Reads the local fields as if they were UTC and takes the offset off again, which must give
    // back the starting moment. This works in whatever zone the test machine is set to.
    EXPECT_EQ(
        utcSeconds(local.year, local.month, local.day, local.hour, local.minute, local.second) -
            local.offsetMinutes * 60,
        unix)
        << "the fields and the offset disagree";

    const std::string text = localTimeRfc3339(t);
    EXPECT_EQ(text, formatRfc3339(local));
    EXPECT_EQ(parseRfc3339(text), std::optional<std::int64_t>(unix)) << text;
  }
}

TEST(SystemTime, Rfc3339Forms) {
  // The last number of each time is its offset in minutes. -210 must give one sign and then 03:30,
  // although dividing it by 60 leaves a negative remainder of -30; 345 is 5 * 60 + 45, and the
  // year 999 is padded to four digits.
  const struct {
    LocalTime time;
    const char* text;
  } cases[] = {
      {{2025, 3, 4, 8, 15, 2, 0}, "2025-03-04T08:15:02Z"},
      {{2025, 3, 4, 9, 15, 2, 60}, "2025-03-04T09:15:02+01:00"},
      {{2025, 3, 4, 4, 45, 2, -210}, "2025-03-04T04:45:02-03:30"},
      {{2025, 3, 4, 14, 0, 2, 345}, "2025-03-04T14:00:02+05:45"},
      {{999, 12, 31, 23, 59, 59, -720}, "0999-12-31T23:59:59-12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRfc3339(c.time), c.text);
}

}  // namespace
}  // namespace kb::platform
