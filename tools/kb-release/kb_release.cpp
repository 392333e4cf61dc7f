// kb-release: the release side of signed updates.
//
//   kb-release keygen --out FILE
//       Writes a new Ed25519 private seed (standard base64, one line) to FILE, readable only by
//       its owner; never overwrites. Prints the public key as KB_UPDATE_PUBLIC_KEY takes it.
//   kb-release public-key --key FILE
//       Prints the public key of a key file, as KB_UPDATE_PUBLIC_KEY takes it.
//   kb-release sign --key FILE --version V --url URL --installer FILE
//       Hashes the installer, signs "V\nURL\n<lower-case hex digest>" and prints the manifest.
//   kb-release verify --public-key B64[,B64...] --manifest FILE [--installer FILE]
//       Checks a manifest (and the installer's digest) the way the tray does: accepted when it
//       verifies with one of the keys, as a program that trusts them all accepts it.
//
// Exit status: 0 success, 1 failure, 2 wrong usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/system.h"
#include "updater/crypto.h"
#include "updater/manifest.h"
#include "updater/signing.h"
#include "updater/version.h"

namespace {

using namespace kb;
using namespace kb::updater;

constexpr char kUsage[] =
    "usage: kb-release keygen --out FILE\n"
    "       kb-release public-key --key FILE\n"
    "       kb-release sign --key FILE --version V --url URL --installer FILE\n"
    "       kb-release verify --public-key B64[,B64...] --manifest FILE [--installer FILE]\n";

// Complains on standard error and hands back the exit status, so a command can end with `return
// usage(...)`. The full usage text follows the problem here, while failure() prints the message
// alone because the command line itself was well formed.
int usage(const std::string& problem) {
  std::cerr << "kb-release: " << problem << "\n" << kUsage;
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "kb-release: " << message << "\n";
  return 1;
}

// "--name value" pairs; every name must be one of `allowed`, and none may repeat.
std::optional<std::map<std::string, std::string>> parseOptions(
    const std::vector<std::string>& args, const std::vector<std::string>& allowed,
    std::string& problem) {
  // Walks the arguments two at a time, so whatever follows a name is taken as its value, even when
  // it starts with "--": in `--out --key`, "--key" is the file name. The caller gets either the
  // complete map or nullopt with `problem` filled in. Whether a required option is absent is left
  // to the individual commands.
  std::map<std::string, std::string> options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // The prefix test has to come first: it guarantees at least two characters, so substr(2)
    // cannot throw. A bare "--" gives an empty name, which no command allows.
    if (name.rfind("--", 0) != 0 ||
        std::find(allowed.begin(), allowed.end(), name.substr(2)) == allowed.end()) {
      problem = "unknown option \"" + name + "\"";
      return std::nullopt;
    }
    // Reached with an odd number of arguments. For `--key k --url`, i is 2 and i + 1 equals the
    // size of 3, so there is no value to read.
    if (i + 1 >= args.size()) {
      problem = "option " + name + " needs a value";
      return std::nullopt;
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed.
    if (!options.emplace(name.substr(2), args[i + 1]).second) {
      problem = "option " + name + " given twice";
      return std::nullopt;
    }
  }
  return options;
}

// Strips whitespace from both ends, which lets readSeed accept the newline that keygen writes
// after the base64 text. Text of nothing but whitespace comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// The file's SHA-256 digest in lower-case hexadecimal, read in pieces.
Result<std::string> fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
  auto hash = Sha256::start();
  if (!hash.ok()) return hash.status();
  std::vector<char> buffer(1 << 20);
  // The last read normally comes up short and sets the stream's fail state, yet its bytes still
  // count: gcount() says how many arrived, and they are hashed before the loop condition is tested
  // again. A 2.5 MiB file takes three reads, the last giving 512 KiB. An empty file hashes as zero
  // bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    hash->update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // Reaching the end of the file also ends the loop, so only bad() tells a real read error from
  // normal completion. Without this test, the digest of a partly read file could be returned as if
  // it were whole.
  if (in.bad()) return Status::Error("cannot read " + path);
  const Sha256Digest d = hash->digest();
  return hexEncode(d.data(), d.size());
}

Result<Bytes> readSeed(const std::string& path) {
  struct stat st {};
  // Any permission bit for group or others triggers the warning: 0640 & 077 is 040, whereas 0600 &
  // 077 is 0. It is only a warning, and the key is still used. A failing stat is passed over here,
  // since the read below has its own error path.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    std::cerr << "kb-release: warning: " << path << " can be read by others than its owner\n";
  }
  auto text = platform::readFile(path);
  if (!text.ok()) return text.status();
  auto seed = base64Decode(trimmed(*text));
  if (!seed.ok() || seed->size() != kEd25519SeedSize) {
    return Status::Error(path + " does not hold a private key (standard base64 of 32 bytes)");
  }
  return seed;
}

int keygen(const std::map<std::string, std::string>& options) {
  if (!options.count("out")) return usage("keygen needs --out FILE");
  const std::string& path = options.at("out");
  // Both keys are computed before the file is created, so a failure in either leaves nothing on
  // disk.
  auto seed = newEd25519Seed();
  if (!seed.ok()) return failure(seed.message());
  auto publicKey = ed25519PublicKey(*seed);
  if (!publicKey.ok()) return failure(publicKey.message());

  // O_EXCL makes the existence check and the creation one step, so an existing key file cannot be
  // truncated, even if it appears just before this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failure("cannot create " + path + ": " + std::strerror(errno) +
                   (errno == EEXIST ? " (an existing key is never overwritten)" : ""));
  }
  const std::string line = base64Encode(*seed) + "\n";
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600 whatever the umask
  // is. A short write counts as failure.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // The call stands to the left of `&& ok` here and in the next line so that it runs even after an
  // earlier failure. With the operands swapped, a failed write would skip close and leak the
  // descriptor.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // The reason is copied before unlink, which may change errno. Removing the incomplete file
    // also lets keygen be run again with the same path, which O_EXCL would otherwise refuse.
    const std::string reason = std::strerror(errno);
    ::unlink(path.c_str());
    return failure("cannot write " + path + ": " + reason);
  }
  // Printed only once the seed has been written, synced and closed, so a public key is never given
  // out for a seed that failed to be stored.
  std::cout << base64Encode(*publicKey) << "\n";
  return 0;
}

int publicKey(const std::map<std::string, std::string>& options) {
  if (!options.count("key")) return usage("public-key needs --key FILE");
  auto seed = readSeed(options.at("key"));
  if (!seed.ok()) return failure(seed.message());
  auto key = ed25519PublicKey(*seed);
  if (!key.ok()) return failure(key.message());
  std::cout << base64Encode(*key) << "\n";
  return 0;
}

int sign(const std::map<std::string, std::string>& options) {
  for (const char* name : {"key", "version", "url", "installer"}) {
    if (!options.count(name)) return usage(std::string("sign needs --") + name);
  }
  const std::string& version = options.at("version");
  const std::string& url = options.at("url");
  // Checked before the key is read or the installer hashed, so a malformed version fails early.
  if (Status s = checkVersionText(version); !s.ok()) return failure(s.message());

  auto seed = readSeed(options.at("key"));
  if (!seed.ok()) return failure(seed.message());
  auto digest = fileDigest(options.at("installer"));
  if (!digest.ok()) return failure(digest.message());
  auto manifest = signManifest(*seed, version, url, *digest);
  if (!manifest.ok()) return failure(manifest.message());

  // Refuse to publish what the tray would refuse (the address rule above all).
  auto publicKey = ed25519PublicKey(*seed);
  if (!publicKey.ok()) return failure(publicKey.message());
  // Checks the new manifest against the public key derived from the same seed. The JSON goes to
  // standard output only after this passes, and errors go to standard error, so redirected output
  // holds nothing but the manifest.
  if (Status s = verifyManifest(manifest->version, manifest->url, manifest->sha256,
                                manifest->signature, base64Encode(*publicKey));
      !s.ok()) {
    return failure("the tray would refuse this manifest: " + s.message());
  }
  auto json = manifestJson(*manifest);
  if (!json.ok()) return failure(json.message());
  std::cout << *json << "\n";
  return 0;
}

int verify(const std::map<std::string, std::string>& options) {
  for (const char* name : {"public-key", "manifest"}) {
    if (!options.count(name)) return usage(std::string("verify needs --") + name);
  }
  auto text = platform::readFile(options.at("manifest"));
  if (!text.ok()) return failure(text.message());
  // Cuts the text to what the tray would see, so a manifest that is only complete beyond that
  // point is judged in its truncated form. A file of exactly 1048576 bytes passes unchanged.
  if (text->size() > (std::size_t{1} << 20)) {
    std::cerr << "kb-release: warning: the tray reads only the first 1048576 bytes of the feed\n";
    text->resize(std::size_t{1} << 20);
  }
  auto m = readManifest(*text);
  if (!m.ok()) return failure(m.message());
  if (Status s =
          verifyManifest(m->version, m->url, m->sha256, m->signature, options.at("public-key"));
      !s.ok()) {
    return failure(s.message());
  }
  // Without --installer, only the manifest itself is checked and no installer bytes are compared.
  if (options.count("installer")) {
    auto digest = fileDigest(options.at("installer"));
    if (!digest.ok()) return failure(digest.message());
    const auto expected = hexDecode(m->sha256);
    const auto actual = hexDecode(*digest);
    // The size test must precede the comparison, which reads kSha256Size bytes from both buffers.
    // `actual` needs no such test because it decodes the hex that fileDigest has just encoded from
    // a full digest.
    if (!expected || expected->size() != kSha256Size ||
        !constantTimeEquals(expected->data(), actual->data(), kSha256Size)) {
      return failure("update checksum mismatch");
    }
  }
  // A valid signature is not enough: the version must also pass the check that sign applies before
  // signing.
  if (Status s = checkVersionText(m->version); !s.ok()) return failure(s.message());
  std::cout << "manifest OK: version " << m->version << ", " << m->url << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  // The argc test above keeps this range valid. With a command and nothing else it is empty, and
  // the command then reports which option it needs.
  const std::vector<std::string> args(argv + 2, argv + argc);
  std::string problem;
  if (command == "keygen") {
    auto options = parseOptions(args, {"out"}, problem);
    return options ? keygen(*options) : usage(problem);
  }
  if (command == "public-key") {
    auto options = parseOptions(args, {"key"}, problem);
    return options ? publicKey(*options) : usage(problem);
  }
  if (command == "sign") {
    auto options = parseOptions(args, {"key", "version", "url", "installer"}, problem);
    return options ? sign(*options) : usage(problem);
  }
  if (command == "verify") {
    auto options = parseOptions(args, {"public-key", "manifest", "installer"}, problem);
    return options ? verify(*options) : usage(problem);
  }
  // Help that was asked for goes to standard output with status 0, unlike the usage text after a
  // mistake.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  return usage("unknown command \"" + command + "\"");
}
