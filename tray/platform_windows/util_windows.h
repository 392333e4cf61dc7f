// Shared pieces of the Win32 backend: move-only handle owners, errors, UTF-16 conversion.
// Included only by files of this folder.
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "base/unique_owner.h"
#include "base/win_text.h"  // narrow, wideLenient, systemMessage

namespace kb::win {

// Owners of the system's handles (base::UniqueOwner); each alias's traits say which value is
// "none" and which call releases it. No handle of this backend is released outside its owner.
struct NullHandleTraits {  // CreateProcess, CreateEvent, CreateJobObject, CreateMutex...
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFile, CreateNamedPipe...
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  // False when the system reports a failure; for a file written to, that its data may not have
  // reached it. A writer that must know calls close(owner.release()) itself.
  static bool close(Handle h) { return ::CloseHandle(h) != FALSE; }
};
struct SocketTraits {
  using Handle = SOCKET;
  static Handle invalid() { return INVALID_SOCKET; }
  static void close(Handle s) { ::closesocket(s); }
};
struct MenuTraits {
  using Handle = HMENU;
  static Handle invalid() { return nullptr; }
  static void close(Handle m) { ::DestroyMenu(m); }
};
struct IconTraits {
  using Handle = HICON;
  static Handle invalid() { return nullptr; }
  static void close(Handle i) { ::DestroyIcon(i); }
};
struct ScreenDcTraits {  // GetDC(nullptr)
  using Handle = HDC;
  static Handle invalid() { return nullptr; }
  static void close(Handle dc) { ::ReleaseDC(nullptr, dc); }
};
struct LocalMemoryTraits {  // memory the system allocated with LocalAlloc (CommandLineToArgvW...)
  using Handle = HLOCAL;
  static Handle invalid() { return nullptr; }
  static void close(Handle m) { ::LocalFree(m); }
};
using ScopedHandle = base::UniqueOwner<NullHandleTraits>;
using ScopedFileHandle = base::UniqueOwner<FileHandleTraits>;
using ScopedSocket = base::UniqueOwner<SocketTraits>;
using ScopedMenu = base::UniqueOwner<MenuTraits>;
using ScopedIcon = base::UniqueOwner<IconTraits>;
using ScopedScreenDc = base::UniqueOwner<ScreenDcTraits>;
using ScopedLocalMemory = base::UniqueOwner<LocalMemoryTraits>;

// The kind of error a system error code tells: a missing file or folder not_found, an existing
// one (or a taken address) already_exists, a timeout deadline_exceeded, a refused or reset
// connection or a broken pipe unavailable, anything else unknown.
StatusCode windowsErrorKind(DWORD code);
// "context: message" for the error code (GetLastError() by default), of its kind
// (windowsErrorKind).
Status windowsError(std::string_view context, DWORD code = ::GetLastError());

// UTF-8 -> UTF-16 for Win32 calls. Invalid input gives an error. (The lenient form and the way
// back, narrow() and wideLenient(), are in base/win_text.h.)
Result<std::wstring> wide(std::string_view utf8);

}  // namespace kb::win
