#include "main/app.h"

#include <gtest/gtest.h>

#include "fixtures/lib/test_util.h"
#include "main/browser.h"
#include "platform/system.h"

namespace kb {
namespace {

TEST(StatusLabel, OneTextPerState) {
  EXPECT_EQ(app::statusLabel("stopped", 4280), "Kestrelbay stopped");
  EXPECT_EQ(app::statusLabel("starting", 4280), "Kestrelbay starting...");
  EXPECT_EQ(app::statusLabel("running", 4280), "Kestrelbay running on port 4280");
  EXPECT_EQ(app::statusLabel("running", -1), "Kestrelbay running on port -1");
  EXPECT_EQ(app::statusLabel("stopping", 4280), "Kestrelbay stopping...");
  EXPECT_EQ(app::statusLabel("error", 4280), "Kestrelbay failed to start");
  EXPECT_EQ(app::statusLabel("Running", 4280), "");
  EXPECT_EQ(app::statusLabel("", 4280), "");
}

TEST(ReadyMarker, WritesMillisecondsOnlyWhenAsked) {
  test::TempDir tmp;
  const std::string path = tmp.file("ready");
  {
    test::ScopedEnv env("KESTRELBAY_TRAY_READY_FILE", path);
    ASSERT_TRUE(platform::writeFile(path, "an older, longer marker\n").ok());
    app::writeReadyMarker();
  }
  const std::string marker = test::readAll(path);
  EXPECT_EQ(marker.size(), 13u) << marker;
  EXPECT_EQ(marker.find_first_not_of("0123456789"), std::string::npos) << marker;

  test::ScopedEnv missingDir("KESTRELBAY_TRAY_READY_FILE", tmp.file("no/such/dir/ready"));
  app::writeReadyMarker();  // errors are ignored
  EXPECT_FALSE(platform::pathExists(tmp.file("no")));
}

TEST(ValidLocalURL, OnlyTheLocalLibraryPasses) {
  for (const char* ok :
       {"http://127.0.0.1:4280", "http://127.0.0.1", "http://127.0.0.1:", "HTTP://127.0.0.1:4280",
        "http://127.0.0.1:4280/any/path?x=1", "http://127.0.0.1:4280#frag"}) {
    EXPECT_TRUE(validLocalURL(ok)) << ok;
  }
  for (const char* bad : {"http://localhost:4280", "https://127.0.0.1:4280", "http://[::1]:4280",
                          "http://127.0.0.2:4280", "http://0177.0.0.1:4280", "127.0.0.1:4280", "",
                          "http://127.0.0.1:42a0", "http://127.0.0.1 :4280", "file:///C:/x",
                          "http://evil@127.0.0.1.example:80", "javascript:alert(1)"}) {
    EXPECT_FALSE(validLocalURL(bad)) << bad;
  }
  EXPECT_EQ(openBrowser("https://example.org/").message(), "refusing non-local URL");
  EXPECT_EQ(localLibraryURL(4280), "http://127.0.0.1:4280");
}

}  // namespace
}  // namespace kb
