#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/system.h"
#include "platform_windows/win_util.h"

namespace kb::platform {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr PathStyle kWin = PathStyle::windows;

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::uint8_t nonce[6];
    EXPECT_TRUE(randomBytes(nonce, sizeof nonce).ok());
    path_ = joinPath({tempDirectory(), "kb-sys-" + hexEncode(nonce, sizeof nonce)}, kWin);
    EXPECT_TRUE(makeDirectories(path_).ok());
  }
  ~TempDir() { removeTree(path_); }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath({path_, name}, kWin); }

  // Names of the entries in the directory.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(win::wide(path_ + "\\*").value().c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
      std::string name = win::narrow(data.cFileName);
      if (name != "." && name != "..") names.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
  }

 private:
  static void removeTree(const std::string& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(win::wide(dir + "\\*").value().c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::string name = win::narrow(data.cFileName);
        if (name == "." || name == "..") continue;
        std::string full = dir + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full);
        } else {
          ::DeleteFileW(win::wide(full).value().c_str());
        }
      } while (::FindNextFileW(find, &data));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(win::wide(dir).value().c_str());
  }
  std::string path_;
};

// ---- Environment ----

TEST(SystemWindows, EnvironmentNamesIgnoreCaseAndEmptyIsNotUnset) {
  const std::string name = "KB_Sys_Test_Var";
  ASSERT_TRUE(setEnv(name, "gr\xC3\xBC\xC3\x9F").ok());
  EXPECT_EQ(getEnv("kb_sys_test_var"), "gr\xC3\xBC\xC3\x9F");
  EXPECT_THAT(environmentEntries(), Contains(name + "=gr\xC3\xBC\xC3\x9F"));

  ASSERT_TRUE(setEnv("KB_SYS_TEST_VAR", "").ok());
  EXPECT_EQ(getEnv(name), std::optional<std::string>(""));

  ASSERT_TRUE(setEnv(name, std::nullopt).ok());
  EXPECT_EQ(getEnv(name), std::nullopt);
  EXPECT_TRUE(setEnv(name, std::nullopt).ok()) << "removing an unset variable is no error";

  const std::string longValue(5000, 'x');
  ASSERT_TRUE(setEnv(name, longValue).ok());
  EXPECT_EQ(getEnv(name), longValue);
  ASSERT_TRUE(setEnv(name, std::nullopt).ok());

  EXPECT_FALSE(setEnv("A=B", "x").ok());
  EXPECT_FALSE(setEnv("", "x").ok());
  EXPECT_TRUE(envNamesIgnoreCase());
}

TEST(SystemWindows, EnvironmentEntriesHideTheDriveDirectories) {
  // cmd.exe keeps per-drive directories as "=C:=C:\dir" entries; they are no variables.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"=Q:", L"Q:\\somewhere"));
  for (const std::string& entry : environmentEntries()) {
    EXPECT_FALSE(entry.empty());
    EXPECT_NE(entry.front(), '=') << entry;
    EXPECT_NE(entry.find('='), std::string::npos) << entry;
  }
  ::SetEnvironmentVariableW(L"=Q:", nullptr);
}

// ---- Paths ----

TEST(SystemWindows, PathsOfThisSystem) {
  EXPECT_EQ(pathStyle(), PathStyle::windows);
  EXPECT_EQ(runtimeExecutableName(), "node-runtime.exe");

  auto exe = executablePath();
  ASSERT_TRUE(exe.ok()) << exe.message();
  EXPECT_TRUE(isAbsolutePath(*exe, kWin)) << *exe;
  EXPECT_THAT(asciiLower(*exe), EndsWith("platform_windows_test.exe"));
  EXPECT_TRUE(pathExists(*exe));

  auto cwd = workingDirectory();
  ASSERT_TRUE(cwd.ok());
  auto abs = absolutePath("a\\.\\b\\..\\c.txt");
  ASSERT_TRUE(abs.ok()) << abs.message();
  EXPECT_EQ(*abs, joinPath({*cwd, "a", "c.txt"}, kWin));
  EXPECT_EQ(absolutePath("D:/x//y/../z").value(), "D:\\x\\z");
  EXPECT_FALSE(absolutePath("").ok());

  const std::string temp = tempDirectory();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), '\\');
  EXPECT_TRUE(isAbsolutePath(temp, kWin)) << temp;
  EXPECT_TRUE(pathExists(temp));
}

TEST(SystemWindows, UserConfigDirectoryIsAppData) {
  const auto old = getEnv("AppData");
  ASSERT_TRUE(setEnv("APPDATA", "C:\\Users\\someone\\AppData\\Roaming").ok());
  EXPECT_EQ(userConfigDirectory(), "C:\\Users\\someone\\AppData\\Roaming");
  ASSERT_TRUE(setEnv("AppData", std::nullopt).ok());
  EXPECT_EQ(userConfigDirectory(), "");
  ASSERT_TRUE(setEnv("AppData", old).ok());
}

// ---- Files ----

TEST(SystemWindows, WriteAndReadKeepEveryByte) {
  TempDir dir;
  const std::string path = dir.file("data.bin");
  const std::string data("line\r\nnul\0byte\xff\n", 17);
  ASSERT_TRUE(writeFile(path, data).ok());
  EXPECT_EQ(readFile(path).value(), data);
  ASSERT_TRUE(writeFile(path, "short").ok());
  EXPECT_EQ(readFile(path).value(), "short") << "writeFile truncates";

  const std::string big(3 * 65536 + 17, 'b');
  ASSERT_TRUE(writeFile(path, big).ok());
  EXPECT_EQ(readFile(path).value(), big);
}

TEST(SystemWindows, FileErrorsNameThePath) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  auto read = readFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.message(), HasSubstr(missing));
  EXPECT_FALSE(readFile(dir.path()).ok()) << "a directory is no file";
  EXPECT_FALSE(writeFile(dir.file("no\\such\\dir\\f.txt"), "x").ok());
  EXPECT_THAT(removeFile(missing).message(), HasSubstr(missing));
  EXPECT_FALSE(pathExists(missing));
  EXPECT_FALSE(readFile("bad \xff utf8").ok());
}

TEST(SystemWindows, AppendingHandlesAddAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("tray.log");
  ASSERT_TRUE(writeFile(path, "old\n").ok());
  // Two handles at once, as the log writer and the failure path have.
  auto first = openForAppend(path);
  auto second = openForAppend(path);
  ASSERT_TRUE(first.ok() && second.ok()) << first.message() << second.message();
  ASSERT_TRUE((*first)->write("one\n").ok());
  ASSERT_TRUE((*second)->write("two\n").ok());
  ASSERT_TRUE((*first)->write("three\n").ok());
  EXPECT_TRUE((*first)->close().ok());
  EXPECT_TRUE((*second)->close().ok());
  EXPECT_FALSE((*first)->write("late").ok()) << "a closed file refuses writes";
  EXPECT_EQ(readFile(path).value(), "old\none\ntwo\nthree\n");

  auto created = openForAppend(dir.file("new.log"));
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE((*created)->write("x").ok());
  ASSERT_TRUE((*created)->close().ok());
  EXPECT_EQ(readFile(dir.file("new.log")).value(), "x");

  auto truncated = openForTruncate(path);
  ASSERT_TRUE(truncated.ok());
  ASSERT_TRUE((*truncated)->write("fresh").ok());
  ASSERT_TRUE((*truncated)->close().ok());
  EXPECT_EQ(readFile(path).value(), "fresh");
}

TEST(SystemWindows, ReplaceFileAtomicallyLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("desktop-config.json");
  ASSERT_TRUE(replaceFileAtomically(path, "first").ok());
  ASSERT_TRUE(replaceFileAtomically(path, "second").ok());
  EXPECT_EQ(readFile(path).value(), "second");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"desktop-config.json"});

  // A target that can't be replaced (a directory) keeps its place and no temporary file stays.
  const std::string blocked = dir.file("blocked");
  ASSERT_TRUE(makeDirectories(blocked).ok());
  EXPECT_FALSE(replaceFileAtomically(blocked, "data").ok());
  std::vector<std::string> entries = dir.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"blocked", "desktop-config.json"}));

  EXPECT_FALSE(replaceFileAtomically(dir.file("missing\\f.json"), "x").ok());
}

TEST(SystemWindows, MakeDirectoriesCreatesParentsAndRefusesFiles) {
  TempDir dir;
  const std::string deep = joinPath({dir.path(), "a", "b", "c"}, kWin);
  ASSERT_TRUE(makeDirectories(deep).ok());
  EXPECT_TRUE(pathExists(deep));
  EXPECT_TRUE(makeDirectories(deep).ok()) << "an existing directory is no error";
  EXPECT_TRUE(makeDirectories(deep + "\\").ok());

  ASSERT_TRUE(writeFile(dir.file("plain"), "x").ok());
  EXPECT_THAT(makeDirectories(dir.file("plain")).message(), HasSubstr("file"));
  EXPECT_FALSE(makeDirectories(dir.file("plain\\below")).ok());
}

TEST(SystemWindows, RenameDoesNotReplace) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("a"), "A").ok());
  ASSERT_TRUE(writeFile(dir.file("b"), "B").ok());
  EXPECT_FALSE(renameFile(dir.file("a"), dir.file("b")).ok());
  EXPECT_EQ(readFile(dir.file("b")).value(), "B");
  ASSERT_TRUE(renameFile(dir.file("a"), dir.file("c")).ok());
  EXPECT_FALSE(pathExists(dir.file("a")));
  EXPECT_EQ(readFile(dir.file("c")).value(), "A");
  EXPECT_TRUE(makeOwnerExecutable(dir.file("c")).ok());
}

// ---- Random, time ----

TEST(SystemWindows, RandomBytesFillTheBuffer) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(randomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(randomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  // Every byte is written: the last of a large buffer is not always left at zero.
  std::vector<std::uint8_t> big(3 << 20);
  bool tailChanged = false;
  for (int i = 0; i < 4 && !tailChanged; ++i) {
    ASSERT_TRUE(randomBytes(big.data(), big.size()).ok());
    tailChanged = big.back() != 0;
  }
  EXPECT_TRUE(tailChanged);
  EXPECT_TRUE(randomBytes(nullptr, 0).ok());
}

// Parses "YYYY-MM-DDThh:mm:ss" and a zone ("Z" or "+hh:mm"/"-hh:mm") back to UTC seconds.
std::optional<std::int64_t> parseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s, consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
          6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::string zone = text.substr(19);
  int offset = 0;
  if (zone != "Z") {
    int zh, zm, zc = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &zh, &zm, &zc) != 2 || zc != 5) {
      return std::nullopt;
    }
    offset = (zh * 60 + zm) * (zone[0] == '-' ? -1 : 1);
    if (offset == 0) return std::nullopt;  // a zero offset is written "Z"
  }
  using namespace std::chrono;
  const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
  return (day.time_since_epoch() / seconds(1)) + h * 3600 + mi * 60 + s - offset * 60;
}

TEST(SystemWindows, LocalTimeNamesTheSameMomentWithItsOffset) {
  using namespace std::chrono;
  for (std::int64_t unix : {0LL, 1741076102LL, 1751328000LL, 4102444799LL}) {
    const system_clock::time_point t{seconds(unix) + milliseconds(999)};
    const std::string text = localTimeRfc3339(t);
    auto back = parseRfc3339(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, unix) << text;
  }

  // The offset for now is the zone's current one.
  TIME_ZONE_INFORMATION zone{};
  const DWORD id = ::GetTimeZoneInformation(&zone);
  ASSERT_NE(id, TIME_ZONE_ID_INVALID);
  const long bias =
      zone.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  const long offset = -bias;
  char expected[8] = "Z";
  if (offset != 0) {
    std::snprintf(expected, sizeof expected, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
  }
  EXPECT_THAT(localTimeRfc3339(system_clock::now()), EndsWith(expected));
}

}  // namespace
}  // namespace kb::platform
