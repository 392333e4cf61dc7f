/*
 * Runs downloadInstaller against a test HTTP server and a temporary data directory, then judges it
 * by what is left on disk. A typical test sets a route, builds a manifest whose digest is computed
 * from the body it expects, downloads, and compares the returned Result, the file's bytes and the
 * full listing of `updates`. Comparing the whole listing is what exposes a leftover ".part" file
 * or a directory made too early. The last test takes a finished download on to
 * openVerifiedInstaller and findVerifiedInstaller, which hash the stored file again.
 */
#include "updater/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http_status.h"
#include "base/path.h"
#include "fixtures/lib/http_test_server.h"
#include "fixtures/lib/test_util.h"
#include "platform/net.h"
#include "platform/system.h"
#include "support/updater/test_support.h"

namespace kb::updater {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using testing::sha256Hex;

// Fills the body with a repeatable pattern in which neighbouring 256-byte blocks differ. The term
// i * 7 comes round to the same byte every 256 positions, so i >> 8 shifts each block by one: with
// seed 'a', byte 0 is 'a' and byte 256 is 'b'. Different seeds give different bodies, and so
// different digests.
std::string bodyOf(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// googletest builds a new fixture for each test, so no test sees another's files, routes or
// request counts. Within one test they are shared, which the loops over cases rely on: a file left
// by one case shows up in the next.
class DownloadTest : public ::testing::Test {
 protected:
  std::string updatesDir() const { return dir_.file("updates"); }
  std::string installerPath() const {
    return joinPath({updatesDir(), testing::downloadedName("1.0.3")}, platform::pathStyle());
  }
  // Names in `updates`, sorted; nullopt when the directory does not exist.
  std::optional<std::vector<std::string>> updatesFiles() const {
    const fs::path p = fs::u8path(updatesDir());
    if (!fs::exists(p)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) {
      // u8string() gives char8_t text in C++20, which does not convert to std::string, so the
      // bytes are copied over one by one.
      const std::u8string name = e.path().filename().u8string();
      names.emplace_back(name.begin(), name.end());
    }
    // directory_iterator gives no particular order; sorting lets tests compare against a fixed
    // list, which must itself be written in sorted order.
    std::sort(names.begin(), names.end());
    return names;
  }
  UpdateManifest manifestFor(const std::string& body, const std::string& path = "/i.exe",
                             const std::string& version = "1.0.3") {
    // The values follow the field order of UpdateManifest. The signature can stay empty because
    // downloadInstaller does not look at it.
    return {version, server_.url(path), sha256Hex(body), ""};
  }
  Result<std::string> download(const UpdateManifest& m, const DownloadLimits& limits = {}) {
    return downloadInstaller(dir_.path(), m, limits);
  }

  test::TempDir dir_;
  test::HttpTestServer server_;
};

TEST_F(DownloadTest, StoresTheVerifiedInstallerUnderItsFinalName) {
  const std::string body = bodyOf(700 * 1024, 'a');
  struct Case {
    HttpRoute::Framing framing;
    bool upperCaseDigest;
  };
  // All three cases use one version, so the second and third also replace the file stored before
  // them. The chunked case doubles as the test that an upper-case digest is accepted.
  const Case cases[] = {{HttpRoute::Framing::contentLength, false},
                        {HttpRoute::Framing::chunked, true},
                        {HttpRoute::Framing::closeDelimited, false}};
  for (const auto& c : cases) {
    server_.route("/i.exe", HttpRoute(body).framing(c.framing));
    UpdateManifest m = manifestFor(body);
    if (c.upperCaseDigest) m.sha256 = upper(m.sha256);

    const auto path = download(m);
    ASSERT_TRUE(path.ok()) << path.message();
    EXPECT_EQ(*path, installerPath());
    EXPECT_EQ(test::readAll(*path), body);
    EXPECT_EQ(updatesFiles(), std::vector<std::string>{testing::downloadedName("1.0.3")});
  }
  if (platform::pathStyle() == PathStyle::posix) {
    using fs::perms;
    // perms::all masks off the set-id and sticky bits, leaving the nine permission bits; owner_all
    // is 0700, so group and others must have none.
    EXPECT_EQ(fs::status(fs::u8path(updatesDir())).permissions() & perms::all, perms::owner_all);
    // The update runs the installer directly.
    EXPECT_EQ(fs::status(fs::u8path(installerPath())).permissions() & perms::all, perms::owner_all);
  }
  // No request carries headers of the program's own.
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header("x-kestrelbay-desktop-token").has_value());
  }
}

TEST_F(DownloadTest, StatusOtherThan200TouchesNothing) {
  struct Case {
    HttpRoute route;
    std::string error;
  };
  // 201 and 204 are success codes too, yet only 200 may pass. The last case sends a reason of its
  // own to show that the server's text is reported, not the standard phrase for 500.
  const Case cases[] = {
      {HttpRoute::status(404, "missing"), "download returned 404 Not Found"},
      {HttpRoute::status(201, "made"), "download returned 201 Created"},
      {HttpRoute::status(204), "download returned 204 No Content"},
      {HttpRoute::status(500).reason("Out Of Coffee"), "download returned 500 Out Of Coffee"},
  };
  for (const auto& c : cases) {
    server_.route("/i.exe", c.route);
    const auto path = download(manifestFor("whatever"));
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.message(), c.error);
    // The cases share one data directory, so a directory made by any of them would fail this check
    // from then on.
    EXPECT_EQ(updatesFiles(), std::nullopt) << "no updates directory";
  }
}

TEST_F(DownloadTest, FollowsRedirects) {
  const std::string body = bodyOf(5000, 'r');
  server_.route("/old.exe", HttpRoute::redirect("/new.exe", 302));
  server_.route("/new.exe", HttpRoute(body));
  // The digest belongs to the body behind /new.exe, so the download can only succeed by following
  // the redirect. The file name comes from the version and is the same whichever address served
  // it.
  const auto path = download(manifestFor(body, "/old.exe"));
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(test::readAll(*path), body);
}

TEST_F(DownloadTest, NoConnectionTouchesNothing) {
  std::uint16_t port = 0;
  {
    // Borrows a free port and gives it back at the end of the block, which leaves a port number
    // where nothing should be listening.
    auto listener = platform::listenLoopback(0);
    ASSERT_TRUE(listener.ok());
    port = (*listener)->port();
  }
  // The digest is well formed, so its text is no reason for the failure.
  const auto path = download({"1.0.3", loopbackUrl(port, "/i.exe"), std::string(64, 'a'), ""});
  EXPECT_FALSE(path.ok());
  EXPECT_EQ(updatesFiles(), std::nullopt);
}

// Failures after the partial file was opened: it is deleted, and the installer of an earlier
// download of the same version stays as it was.
TEST_F(DownloadTest, FailedCopyOrDigestKeepsTheEarlierInstallerAndNoPartialFile) {
  const std::string earlier = bodyOf(3000, 'e');
  server_.route("/i.exe", HttpRoute(earlier));
  ASSERT_TRUE(download(manifestFor(earlier)).ok());

  const std::string body = bodyOf(200 * 1024, 'n');
  const std::string digest = sha256Hex(body);
  // Each of these limits changes one field and keeps the defaults for the rest, so only one limit
  // can end a stalled transfer in time: `fast` leaves two hours in total, `shortTotal` leaves 30
  // seconds of idling.
  DownloadLimits fast;
  fast.idleTimeout = std::chrono::milliseconds(200);
  DownloadLimits shortTotal;
  shortTotal.totalTime = std::chrono::milliseconds(300);
  DownloadLimits small;
  small.maxBytes = 1000;
  const auto forever = std::chrono::hours(1);

  struct Case {
    std::string name;
    HttpRoute route;
    std::string sha256;
    DownloadLimits limits;
    std::string error;  // exact; "*" for any error, "" for a transport error of the platform
  };
  // From "63 digits" to "empty digest" the server sends the right body in full, so only the digest
  // text is at fault. Putting "g" in place of the first digit keeps the length at 64, which
  // separates the test for hexadecimal digits from the one for length. In the last case 1000 of
  // the 204800 bytes are hashed, and the cut appears only as a mismatch.
  const Case cases[] = {
      // Half the installer, then the connection goes.
      {"connection dropped",
       HttpRoute(body.substr(0, body.size() / 2)).declaredLength(body.size()),
       digest,
       {},
       "*"},
      {"stalled beyond the idle limit", HttpRoute(body).stall(64 * 1024, forever), digest, fast,
       ""},
      {"beyond the time limit", HttpRoute(body).stall(1000, forever), digest, shortTotal, ""},
      {"63 digits", HttpRoute(body), digest.substr(1), {}, "update checksum mismatch"},
      {"65 digits", HttpRoute(body), digest + "0", {}, "update checksum mismatch"},
      {"not hexadecimal", HttpRoute(body), "g" + digest.substr(1), {}, "update checksum mismatch"},
      {"other digest", HttpRoute(body), sha256Hex(body + "x"), {}, "update checksum mismatch"},
      {"empty digest", HttpRoute(body), "", {}, "update checksum mismatch"},
      {"body cut at the limit", HttpRoute(body).framing(HttpRoute::Framing::closeDelimited), digest,
       small, "update checksum mismatch"},
  };
  for (const auto& c : cases) {
    server_.route("/i.exe", c.route);
    const auto started = std::chrono::steady_clock::now();
    const auto path = download({"1.0.3", server_.url("/i.exe"), c.sha256, ""}, c.limits);
    ASSERT_FALSE(path.ok()) << c.name;
    if (c.error.empty()) {
      // A timeout must come back as an error of its own; a checksum mismatch here would mean that
      // the truncated body had been taken for a complete one.
      EXPECT_NE(path.message(), "update checksum mismatch") << c.name;
    } else if (c.error != "*") {
      EXPECT_EQ(path.message(), c.error) << c.name;
    }
    // The bound lies below the default idle timeout of 30 seconds, so a stalled case that was
    // ended by that default instead of its own short limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.name;
    EXPECT_EQ(updatesFiles(), std::vector<std::string>{testing::downloadedName("1.0.3")}) << c.name;
    EXPECT_EQ(test::readAll(installerPath()), earlier) << c.name;
  }
}

TEST_F(DownloadTest, LimitCountsStreamedBytesNotTheDeclaredLength) {
  const std::string body = bodyOf(5000, 'c');
  const std::string head = body.substr(0, 1000);
  DownloadLimits limits;
  // The digest covers just the first 1000 of 5000 bytes. Success therefore shows that exactly
  // maxBytes were kept, and that a declared length of 5000 neither refuses the download up front
  // nor turns the cut into an error.
  limits.maxBytes = 1000;
  for (auto framing : {HttpRoute::Framing::chunked, HttpRoute::Framing::closeDelimited,
                       HttpRoute::Framing::contentLength}) {
    server_.route("/i.exe", HttpRoute(body).framing(framing));
    const auto path = download(manifestFor(head), limits);
    ASSERT_TRUE(path.ok()) << path.message();
    EXPECT_EQ(test::readAll(*path), head);
  }
}

TEST_F(DownloadTest, SecondDownloadOfAVersionReplacesTheFirst) {
  const std::string first = bodyOf(4000, '1'), second = bodyOf(9000, '2');
  server_.route("/i.exe", HttpRoute(first));
  ASSERT_TRUE(download(manifestFor(first)).ok());
  server_.route("/i.exe", HttpRoute(second));
  const auto path = download(manifestFor(second));
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(test::readAll(*path), second);
  // Installers of other versions stay.
  server_.route("/j.exe", HttpRoute(first));
  ASSERT_TRUE(download(manifestFor(first, "/j.exe", "1.0.4-rc.1")).ok());
  EXPECT_EQ(updatesFiles(), (std::vector<std::string>{testing::downloadedName("1.0.3"),
                                                      testing::downloadedName("1.0.4-rc.1")}));
}

TEST_F(DownloadTest, FinalNameThatCannotBeReplacedLeavesThePartialFile) {
  // A directory in the way can be neither deleted as a file nor renamed over.
  fs::create_directories(fs::u8path(installerPath()) / "busy");
  const std::string body = bodyOf(3000, 'p');
  server_.route("/i.exe", HttpRoute(body));
  const auto path = download(manifestFor(body));
  ASSERT_FALSE(path.ok());
  // The text comes from the platform and differs between systems, so the test only asks that there
  // is one.
  EXPECT_FALSE(path.message().empty());
  EXPECT_EQ(updatesFiles(), (std::vector<std::string>{testing::downloadedName("1.0.3"),
                                                      testing::downloadedName("1.0.3") + ".part"}));
  // The partial file holds the whole body: the copy and the digest test had passed, and only the
  // step to the final name failed.
  EXPECT_EQ(test::readAll(installerPath() + ".part"), body);
  EXPECT_TRUE(fs::is_directory(fs::u8path(installerPath()) / "busy"));
}

TEST_F(DownloadTest, VersionThatIsNoSafeFileNameIsRefusedBeforeAnyRequest) {
  server_.route("/i.exe", HttpRoute("x"));
  // The explicit length of 10 keeps the NUL inside the string; without it the text would end there
  // and become the valid "1.0.3". The 129 digits are one more than the longest accepted version,
  // which is in the list of good ones below.
  const std::string versions[] = {"../../evil",
                                  "1.0.3/../../x",
                                  "..",
                                  "1..3",
                                  "a/b",
                                  "a\\b",
                                  "C:evil",
                                  std::string("1.0.3\0.txt", 10),
                                  "1.0.3 ",
                                  "1.0.3\n",
                                  "1.0.3:stream",
                                  "",
                                  "1.0.3\xC3\xA9",
                                  std::string(129, '1')};
  for (const auto& v : versions) {
    const auto path = download(manifestFor("x", "/i.exe", v));
    ASSERT_FALSE(path.ok()) << v;
    EXPECT_NE(path.message().find("can't be part of a file name"), std::string::npos)
        << path.message();
  }
  EXPECT_EQ(server_.requestCount("/i.exe"), 0u);
  // The data directory itself is still empty, so the version is checked before `updates` is made
  // as well as before the request.
  EXPECT_TRUE(fs::is_empty(fs::u8path(dir_.path())));

  const std::string fine[] = {"1.0.3", "v1.0.3-rc.1+build_7", std::string(128, '1')};
  for (const auto& v : fine) EXPECT_TRUE(installerFileName(v).ok()) << v;
  EXPECT_EQ(*installerFileName("1.0.3"), testing::downloadedName("1.0.3"));
}

TEST_F(DownloadTest, APartialFileNamePlantedAsALinkIsNeverWrittenThrough) {
  const std::string body = bodyOf(64 * 1024, 'p');
  server_.route("/i.exe", HttpRoute(body));
  ASSERT_TRUE(platform::makeDirectories(updatesDir()).ok());
  const std::string victim = dir_.file("someone else's file");
  ASSERT_TRUE(platform::writeFile(victim, "precious").ok());
  // The error_code overload reports failure instead of throwing, so a system that does not let
  // this user create links skips the test.
  std::error_code linked;
  fs::create_symlink(fs::u8path(victim), fs::u8path(installerPath() + ".part"), linked);
  if (linked) GTEST_SKIP() << "this system made no symbolic link: " << linked.message();

  const auto path = download(manifestFor(body));
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(test::readAll(*path), body);
  // Had the link been kept and renamed, the final name would now be a link to the other file, and
  // reading through it would still give the right bytes.
  EXPECT_FALSE(fs::is_symlink(fs::u8path(*path)));
  EXPECT_EQ(test::readAll(victim), "precious");
  EXPECT_EQ(updatesFiles(), (std::vector<std::string>{testing::downloadedName("1.0.3")}));
}

TEST_F(DownloadTest, TheHeldInstallerIsCheckedAgainByItsBytes) {
  const std::string body = bodyOf(300 * 1024, 'h');
  server_.route("/i.exe", HttpRoute(body));
  const UpdateManifest m = manifestFor(body);
  const auto path = download(m);
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_TRUE(openVerifiedInstaller(*path, upper(m.sha256), platform::InstallerUse::check).ok());
  EXPECT_EQ(findVerifiedInstaller(dir_.path(), m), *path);

  // The stored file stays untouched and the expected digest changes instead, which gives the same
  // mismatch as altered bytes would.
  UpdateManifest other = m;
  other.sha256 = sha256Hex("another build");
  const auto changed = openVerifiedInstaller(*path, other.sha256, platform::InstallerUse::check);
  ASSERT_FALSE(changed.ok());
  EXPECT_NE(changed.message().find("installer changed since its download"), std::string::npos)
      << changed.message();
  // The same mismatch that openVerifiedInstaller reports as an error is simply "nothing found"
  // here, so the caller goes on to download.
  EXPECT_EQ(findVerifiedInstaller(dir_.path(), other), std::nullopt);
  other.version = "1.0.4";
  EXPECT_EQ(findVerifiedInstaller(dir_.path(), other), std::nullopt) << "no file of that version";
  EXPECT_FALSE(
      openVerifiedInstaller(*path + ".missing", m.sha256, platform::InstallerUse::check).ok());
}

}  // namespace
}  // namespace kb::updater
