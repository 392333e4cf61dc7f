// Loading the optional libraries (optional_library.h).
#include "platform_posix/optional_library.h"

#include <dlfcn.h>

namespace kb::posix {

// Opens the library during construction; on failure the handle stays null and later lookups yield
// null.
OptionalLibrary::OptionalLibrary(const char* file)
    : file_(file), handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    if (why != nullptr) openError_ = why;
  }
}

std::string OptionalLibrary::openError(const char* fallback) const {
  return openError_.empty() ? std::string(fallback) : openError_;
}

void* OptionalLibrary::symbol(const char* name) const {
  // On glibc a null handle equals RTLD_DEFAULT, so without this check dlsym would search the whole
  // program.
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

}  // namespace kb::posix
