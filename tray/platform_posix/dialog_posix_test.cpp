// The fatal-error dialog of POSIX systems: which program shows it, with which arguments, that
// the program waits for it, and that standard error has the text in every case. The dialog
// programs are stand-ins on PATH that record their arguments.
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/desktop.h"
#include "platform_posix/dialog_posix.h"
#include "support/platform_posix/posix_test_support.h"

namespace kb::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using ::testing::ElementsAre;

// Writes a stand-in dialog program into `dir` that records its name and arguments (one per
// line) as the last thing it does, and then exits with 0.
void writeStandIn(const TempDir& dir, const std::string& name, const std::string& record) {
  test::writeTextFile(dir.file(name),
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"${0##*/}\" \"$@\" > '" +
                          record +
                          ".part'\n"
                          "/bin/mv '" +
                          record + ".part' '" + record + "'\n",
                      0755);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

TEST(FatalErrorDialog, TheFirstDialogProgramFoundShowsTheTextAndTheProgramWaitsForIt) {
  const std::string title = "Kestrelbay could not start";
  const std::string message = "server missing: /opt/kb/dist/server.js";
  const struct {
    const char* what;
    std::vector<std::string> programs;  // on PATH
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    std::vector<std::string> recorded;  // empty: no dialog
  } cases[] = {
      {"zenity first",
       {"zenity", "kdialog", "xmessage"},
       ":180",
       std::nullopt,
       {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message}},
      {"kdialog without zenity",
       {"kdialog", "xmessage"},
       ":180",
       std::nullopt,
       {"kdialog", "--title", title, "--error", message}},
      {"xmessage last",
       {"xmessage"},
       ":180",
       std::nullopt,
       {"xmessage", "-center", "-buttons", "OK", "-default", "OK", "-title", title, title, "",
        message}},
      {"a Wayland display",
       {"zenity"},
       std::nullopt,
       "wayland-0",
       {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message}},
      {"no display", {"zenity"}, std::nullopt, std::nullopt, {}},
      {"an empty DISPLAY", {"zenity"}, "", std::nullopt, {}},
      {"no dialog program", {}, ":180", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir bin;
    const std::string record = bin.file("record.txt");
    for (const std::string& program : c.programs) writeStandIn(bin, program, record);
    // Only the stand-ins: the system's own dialog programs must not be found.
    ScopedEnv path("PATH", bin.path());
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    ::testing::internal::CaptureStderr();
    showFatalError(title, message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), title + "\n" + message + "\n");
    // The record is the stand-in's last act: it is there because showFatalError waited.
    if (c.recorded.empty()) {
      EXPECT_FALSE(pathExists(record));
    } else {
      EXPECT_EQ(lines(test::readTextFile(record)), c.recorded);
    }
  }
}

TEST(FatalErrorDialog, ADialogLeftOpenIsClosedAtTheLimit) {
  TempDir bin;
  // A dialog nobody closes: it waits on a FIFO that nobody writes.
  const std::string fifo = bin.file("never");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::writeTextFile(bin.file("zenity"), "#!/bin/sh\nexec /bin/cat '" + fifo + "'\n", 0755);
  ScopedEnv path("PATH", bin.path());
  ScopedEnv display("DISPLAY", ":180");
  const auto start = std::chrono::steady_clock::now();
  Result<int> status = posix::runErrorDialog("Title", "text", std::chrono::milliseconds(300));
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(*status, 0) << "ended, not closed by a user";
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPatience);
}

TEST(FatalErrorDialog, TextsHoldingANulShowNothing) {
  TempDir bin;
  const std::string record = bin.file("record.txt");
  writeStandIn(bin, "zenity", record);
  ScopedEnv path("PATH", bin.path());
  ScopedEnv display("DISPLAY", ":180");
  ::testing::internal::CaptureStderr();
  showFatalError("Title", std::string("with\0nul", 8));
  showFatalError(std::string("t\0", 2), "text");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(pathExists(record));
}

}  // namespace
}  // namespace kb::platform
