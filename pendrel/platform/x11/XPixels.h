// Turning an X image (ZPixmap bytes as GetImage returns them) into 8-bit RGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/WindowsCapture.h"

namespace pendrel::x11 {

// How the server lays out the pixels of one depth and visual: the image format of the depth
// (pixel size, row padding, byte order) and the visual's channel masks.
struct PixelFormat {
  uint8_t bitsPerPixel = 32;  // 8, 16, 24 (packed) and 32 are read; other sizes are refused
  uint8_t scanlinePad = 32;   // each row is padded to a multiple of this many bits
  bool msbFirst = false;      // the server's image byte order
  uint32_t redMask = 0xff0000;
  uint32_t greenMask = 0xff00;
  uint32_t blueMask = 0xff;
};

// Whether zpixmapToRgb reads pixels laid out so: whole bytes per pixel (8, 16, 24 or 32 bits),
// rows padded to whole bytes, and every channel's mask within the pixel.
bool readable(const PixelFormat& format);

// The RGB image of width x height pixels, each channel widened or narrowed from its mask's bits
// to 8; nullopt when the format is not readable() or the data is shorter than the rows need.
std::optional<Image> zpixmapToRgb(const uint8_t* data, size_t length, uint32_t width,
                                  uint32_t height, const PixelFormat& format);

}  // namespace pendrel::x11
