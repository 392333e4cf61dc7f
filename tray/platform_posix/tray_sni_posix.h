// The pieces of the status-notifier tray that its tests check on their own: the icon's pixmaps
// and the item's bus name (tray_sni_posix.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kb::posix {

// One size of the icon as a StatusNotifierItem serves it: ARGB32 in network byte order (bytes
// A, R, G, B of each pixel), rows top to bottom.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The largest side of an icon the tray takes.
inline constexpr unsigned kMaxIconSide = 1024;

// Decodes the PNG into its own size and, for an even size of 32 or more, half of it (each pixel
// the mean of four), smallest first. Fails with "tray icon: the image is not a PNG file" (as
// every backend), with libpng's message for a broken image, or for a size beyond kMaxIconSide.
Result<std::vector<IconPixmap>> decodeIconPixmaps(const std::vector<std::uint8_t>& png);

// "org.kde.StatusNotifierItem-<pid>-1".
std::string statusNotifierItemName();

}  // namespace kb::posix
