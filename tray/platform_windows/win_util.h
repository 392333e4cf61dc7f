// Shared pieces of the Win32 backend: move-only handle owners, errors, UTF-16 conversion.
// Included only by files of this folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace kb::win {

// One move-only owner for every kind of handle; Traits says which value is invalid and how
// the handle is closed.
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const { return h_; }
  bool valid() const { return h_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  void reset(Handle h = Traits::invalid()) {
    if (valid()) Traits::close(h_);
    h_ = h;
  }
  Handle* put() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::invalid();
};

struct NullHandleTraits {  // CreateProcess, CreateEvent, CreateJobObject, CreateMutex...
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { ::CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFile, CreateNamedPipe...
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) { ::CloseHandle(h); }
};
using ScopedHandle = UniqueHandle<NullHandleTraits>;
using ScopedFileHandle = UniqueHandle<FileHandleTraits>;

// The system's message for an error code, without the trailing line end.
std::string systemMessage(DWORD code);
// "context: message" for the error code (GetLastError() by default).
Status windowsError(std::string_view context, DWORD code = ::GetLastError());

// UTF-8 <-> UTF-16 for Win32 calls. Invalid input gives an error.
Result<std::wstring> wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);  // invalid UTF-16 is replaced
// For text that is only shown: invalid UTF-8 becomes U+FFFD; too long a text gives "".
std::wstring wideLenient(std::string_view utf8);

}  // namespace kb::win
