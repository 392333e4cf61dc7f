// kb-exchange-dirs A B: swaps the two names in one step (renameat2 with RENAME_EXCHANGE), so
// that each of them names a complete tree at every moment, and makes the swap durable. The
// Linux installer uses it to put a new version in the place of the installed one.
//
// Exit status: 0 swapped (a folder that could not be synced afterwards is only warned about);
// 3 the file system cannot swap in one step (the installer then falls back to two renames);
// 1 any other failure; 2 wrong usage. A failure leaves both names as they were and says why on
// standard error.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kRenameExchange = 1U << 1;  // RENAME_EXCHANGE of <linux/fs.h>

// The folder that holds `path`, for the fsync that makes a rename in it durable.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kb-exchange-dirs A B\n");
    return 2;
  }
  // Called through syscall(): the C library's wrapper is newer than some systems this runs on.
  if (::syscall(SYS_renameat2, AT_FDCWD, argv[1], AT_FDCWD, argv[2], kRenameExchange) != 0) {
    const int err = errno;
    std::fprintf(stderr, "kb-exchange-dirs: swap %s and %s: %s\n", argv[1], argv[2],
                 std::strerror(err));
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ? 3 : 1;
  }
  for (const std::string& folder : {parentOf(argv[1]), parentOf(argv[2])}) {
    if (!syncFolder(folder)) {  // the swap is done all the same: say so, and succeed
      std::fprintf(stderr, "kb-exchange-dirs: warning: swapped, but could not sync %s: %s\n",
                   folder.c_str(), std::strerror(errno));
    }
  }
  return 0;
}
