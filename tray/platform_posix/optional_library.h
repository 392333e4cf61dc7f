// The one loader of the libraries the program can run without: libcurl (in the HTTP helper
// only) and sd-bus and libpng (when the status-notifier tray is made). Each is opened with
// dlopen when it is first needed, so that a run that never needs it never maps it; the build
// uses only its headers. Once opened, a library stays loaded for the rest of the process.
#pragma once

#include <mutex>
#include <string>

#include "base/status.h"

namespace kb::posix {

// One library, opened by its run-time name, and its functions found by name.
class OptionalLibrary {
 public:
  // Opens the library (RTLD_NOW | RTLD_LOCAL).
  explicit OptionalLibrary(const char* file);

  const char* file() const { return file_; }
  bool opened() const { return handle_ != nullptr; }
  // Why it did not open: the loader's message, or `fallback` when it gave none.
  std::string openError(const char* fallback) const;

  // Sets `fn` to the library's function of that name, or to null when the library lacks it
  // (the first such name is kept: missing()). Only once opened.
  template <typename Fn>
  void bind(const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(symbol(name));
    if (fn == nullptr && missing_.empty()) missing_ = name;
  }
  // The first function that bind() did not find; empty when it found every one.
  const std::string& missing() const { return missing_; }

 private:
  void* symbol(const char* name) const;

  const char* const file_;
  void* handle_ = nullptr;
  std::string openError_;  // the loader's message when the library did not open
  std::string missing_;
};

// Runs a loading step once per process, from any thread: later calls give the first call's
// outcome. The step returns an error text, empty when it succeeded.
class LoadOnce {
 public:
  template <typename Load>
  Status run(Load&& load) {
    std::call_once(once_, [&] { error_ = load(); });
    return error_.empty() ? Status::Ok() : Status::Error(error_);
  }

 private:
  std::once_flag once_;
  std::string error_;  // written once, under once_
};

}  // namespace kb::posix
