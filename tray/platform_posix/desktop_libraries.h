// The functions of libsystemd (sd-bus) and libpng that the status-notifier tray calls. Both
// libraries are loaded at run time (optional_library.h), when that tray is made, so that a
// program without a desktop session never maps them: only their headers at build time.
#pragma once

#include <png.h>
#include <systemd/sd-bus.h>

#include "base/status.h"

// Every function the tray calls, by library.
#define KB_SD_BUS_FUNCTIONS(X)        \
  X(sd_bus_add_object_vtable)         \
  X(sd_bus_call_async)                \
  X(sd_bus_call_method_async)         \
  X(sd_bus_emit_signal)               \
  X(sd_bus_error_setf)                \
  X(sd_bus_flush)                     \
  X(sd_bus_flush_close_unref)         \
  X(sd_bus_get_events)                \
  X(sd_bus_get_fd)                    \
  X(sd_bus_get_timeout)               \
  X(sd_bus_is_open)                   \
  X(sd_bus_match_signal)              \
  X(sd_bus_message_append)            \
  X(sd_bus_message_append_array)      \
  X(sd_bus_message_close_container)   \
  X(sd_bus_message_enter_container)   \
  X(sd_bus_message_exit_container)    \
  X(sd_bus_message_get_sender)        \
  X(sd_bus_message_is_method_error)   \
  X(sd_bus_message_new_method_call)   \
  X(sd_bus_message_new_method_return) \
  X(sd_bus_message_new_signal)        \
  X(sd_bus_message_open_container)    \
  X(sd_bus_message_read)              \
  X(sd_bus_message_read_array)        \
  X(sd_bus_message_skip)              \
  X(sd_bus_message_unref)             \
  X(sd_bus_open_user)                 \
  X(sd_bus_process)                   \
  X(sd_bus_release_name)              \
  X(sd_bus_reply_method_return)       \
  X(sd_bus_request_name)              \
  X(sd_bus_send)                      \
  X(sd_bus_set_method_call_timeout)   \
  X(sd_bus_slot_unref)

#define KB_PNG_FUNCTIONS(X)           \
  X(png_image_begin_read_from_memory) \
  X(png_image_finish_read)            \
  X(png_image_free)

namespace kb::posix {

// SD_BUS_VTABLE_START refers to sd-bus's vtable format by this name; this copy (the same value)
// is what the vtables of this folder find, as sd-bus is loaded at run time. sd-bus only needs
// the reference set to take the vtables' argument names.
inline constexpr unsigned sd_bus_object_vtable_format = 242;

// The library files, by their run-time names.
inline constexpr const char* kSdBusLibrary = "libsystemd.so.0";
inline constexpr const char* kPngLibrary = "libpng16.so.16";

// One pointer per function, named as the function.
struct DesktopLibraries {
#define KB_DESKTOP_FUNCTION(name) decltype(&::name) name = nullptr;
  KB_SD_BUS_FUNCTIONS(KB_DESKTOP_FUNCTION)
  KB_PNG_FUNCTIONS(KB_DESKTOP_FUNCTION)
#undef KB_DESKTOP_FUNCTION
};

// Loads both libraries and finds every function, once per process (any thread; later calls give
// the first result); they then stay loaded. Fails with "tray: cannot load <library>: <why>" or
// "tray: <library> lacks <function>".
Status loadDesktopLibraries();

// The functions; only after loadDesktopLibraries() succeeded.
const DesktopLibraries& lib();

}  // namespace kb::posix
