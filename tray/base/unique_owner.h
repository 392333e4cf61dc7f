// One move-only owner for every kind of system handle: file descriptors, Windows handles,
// sockets, menus, icons, device contexts. Traits name the handle type, the value that means
// "none" and how a handle is released:
//
//   struct FdTraits {
//     using Handle = int;
//     static constexpr int invalid() { return -1; }
//     static void close(int fd) { ::close(fd); }
//   };
//   using UniqueFd = base::UniqueOwner<FdTraits>;
//
// The backends declare their aliases beside their system headers; this file includes none.
#pragma once

#include <utility>

namespace kb::base {

template <class Traits>
class UniqueOwner {
 public:
  using Handle = typename Traits::Handle;

  UniqueOwner() = default;
  explicit UniqueOwner(Handle h) : h_(h) {}
  UniqueOwner(UniqueOwner&& o) noexcept : h_(o.release()) {}
  UniqueOwner& operator=(UniqueOwner&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  ~UniqueOwner() { reset(); }

  Handle get() const { return h_; }
  bool valid() const { return h_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }
  // Gives the handle up without releasing it.
  [[nodiscard]] Handle release() { return std::exchange(h_, Traits::invalid()); }
  // Releases the handle held, if any, and takes `h`.
  void reset(Handle h = Traits::invalid()) {
    const Handle old = std::exchange(h_, h);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // For functions that hand a new handle out through a pointer: releases the one held first.
  Handle* put() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::invalid();
};

}  // namespace kb::base
