// Loading libsystemd and libpng for the status-notifier tray (desktop_libraries.h).
#include "platform_posix/desktop_libraries.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kb::posix {
namespace {

DesktopLibraries gLibraries;  // filled once by loadDesktopLibraries(), then only read

// The library, or the error text naming it.
void* openLibrary(const char* file, std::string& error) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("tray: cannot load ") + file + ": " + (why ? why : "not found");
  }
  return handle;
}

// Sets the pointer to the function of that name; on the first one missing, the error names it.
template <typename Fn>
void bindFunction(void* handle, const char* file, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (fn == nullptr && error.empty()) error = std::string("tray: ") + file + " lacks " + name;
}

}  // namespace

Status loadDesktopLibraries() {
  static std::once_flag once;
  static std::string loadError;  // empty when both libraries are ready
  std::call_once(once, [] {
    DesktopLibraries& loaded = gLibraries;
    void* sdBus = openLibrary(kSdBusLibrary, loadError);
    if (sdBus == nullptr) return;
    void* png = openLibrary(kPngLibrary, loadError);
    if (png == nullptr) return;
#define KB_BIND_SD_BUS(name) bindFunction(sdBus, kSdBusLibrary, #name, loaded.name, loadError);
#define KB_BIND_PNG(name) bindFunction(png, kPngLibrary, #name, loaded.name, loadError);
    KB_SD_BUS_FUNCTIONS(KB_BIND_SD_BUS)
    KB_PNG_FUNCTIONS(KB_BIND_PNG)
#undef KB_BIND_SD_BUS
#undef KB_BIND_PNG
  });
  return loadError.empty() ? Status::Ok() : Status::Error(loadError);
}

const DesktopLibraries& lib() { return gLibraries; }

}  // namespace kb::posix
