// Loading libsystemd and libpng for the status-notifier tray (desktop_libraries.h).
#include "platform_posix/desktop_libraries.h"

#include <string>

#include "platform_posix/optional_library.h"

namespace kb::posix {
namespace {

// Opens both libraries, then fills one process-wide table with their functions, which the rest of
// the tray calls through lib(). The table's pointers are null until loadDesktopLibraries() has
// run.
DesktopLibraries gLibraries;  // filled once by loadDesktopLibraries(), then only read

std::string loadBoth() {
  OptionalLibrary sdBus(kSdBusLibrary);
  if (!sdBus.opened()) {
    return std::string("tray: cannot load ") + kSdBusLibrary + ": " + sdBus.openError("not found");
  }
  OptionalLibrary png(kPngLibrary);
  if (!png.opened()) {
    return std::string("tray: cannot load ") + kPngLibrary + ": " + png.openError("not found");
  }
  DesktopLibraries& loaded = gLibraries;
// Turns each name of the header's function list into a lookup by that name, stored in the member
// of the same name.
#define KB_BIND_SD_BUS(name) sdBus.bind(#name, loaded.name);
#define KB_BIND_PNG(name) png.bind(#name, loaded.name);
  KB_SD_BUS_FUNCTIONS(KB_BIND_SD_BUS)
  KB_PNG_FUNCTIONS(KB_BIND_PNG)
#undef KB_BIND_SD_BUS
#undef KB_BIND_PNG
  for (const OptionalLibrary* library : {&sdBus, &png}) {
    // Checked after all lookups, with sd-bus first if both libraries lack something.
    if (!library->missing().empty()) {
      return std::string("tray: ") + library->file() + " lacks " + library->missing();
    }
  }
  return {};
}

}  // namespace

Status loadDesktopLibraries() {
  static LoadOnce once;
  return once.run(loadBoth);
}

const DesktopLibraries& lib() { return gLibraries; }

}  // namespace kb::posix
