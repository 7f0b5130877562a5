/*
 * Converts ZPixmap bytes to packed 8-bit RGB. readable() vets the format first. zpixmapToRgb then
 * derives the padded row stride and checks the data length against it. It assembles each pixel
 * value from its bytes in the server's byte order, and one Channel per mask extracts and rescales
 * each colour.
 */
#include "platform/x11/XPixels.h"

#include <bit>

namespace pendrel::x11 {

namespace {

// One channel: where its bits sit in a pixel value and how to widen or narrow them to 8 bits.
struct Channel {
  // shift is the mask's lowest set bit and max is the mask moved down to bit 0; a zero mask gives
  // max 0, so of() returns 0 for that channel.
  explicit Channel(uint32_t mask)
      : shift(mask ? std::countr_zero(mask) : 0), max(mask ? mask >> shift : 0) {}
  uint8_t of(uint32_t pixel) const {
    if (max == 0) return 0;
    uint64_t v = (pixel >> shift) & max;
    // Rescaling rounds to the nearest value, and 8-bit channels pass through unchanged. For a
    // 5-bit channel max is 31, so the value 16 gives (16*255+15)/31 = 132. The 64-bit v keeps
    // v*255 in range for a mask as wide as the pixel.
    return max == 0xff ? uint8_t(v) : uint8_t((v * 255 + max / 2) / max);
  }
  int shift;
  uint32_t max;
};

}  // namespace

bool readable(const PixelFormat& format) {
  const unsigned bits = format.bitsPerPixel;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  if (format.scanlinePad == 0 || format.scanlinePad % 8 != 0) return false;
  // Shifting 1 by 32 would be undefined, so the all-ones value for 32 bits is written out.
  const uint32_t pixel = bits == 32 ? 0xffffffffu : (uint32_t(1) << bits) - 1;
  for (uint32_t mask : {format.redMask, format.greenMask, format.blueMask}) {
    if ((mask & ~pixel) != 0) return false;
  }
  return true;
}

std::optional<Image> zpixmapToRgb(const uint8_t* data, size_t length, uint32_t width,
                                  uint32_t height, const PixelFormat& format) {
  if (!readable(format)) return std::nullopt;
  size_t bytesPerPixel = format.bitsPerPixel / 8;
  size_t padBytes = format.scanlinePad / 8;
  // Rounds a row up to a multiple of padBytes. For 3 pixels of 3 bytes with 32-bit padding:
  // (9+3)/4*4 = 12.
  size_t stride = (size_t(width) * bytesPerPixel + padBytes - 1) / padBytes * padBytes;
  // The last row needs only its pixel bytes, not its padding. Height 0 skips the check. For 2x2
  // pixels of 4 bytes this needs 8+8 = 16 bytes, so 12 are refused.
  if (height > 0 && length < stride * (height - 1) + size_t(width) * bytesPerPixel)
    return std::nullopt;
  Channel red(format.redMask), green(format.greenMask), blue(format.blueMask);
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(size_t(width) * height * 3);
  uint8_t* out = image.rgb.data();
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = data + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + size_t(x) * bytesPerPixel;
      uint32_t pixel = 0;
      for (size_t b = 0; b < bytesPerPixel; ++b) {
        // With msbFirst byte 0 is the most significant: bytes f8 1f make 0xf81f, while least
        // significant first makes 0x1ff8.
        size_t shift = format.msbFirst ? 8 * (bytesPerPixel - 1 - b) : 8 * b;
        pixel |= uint32_t(p[b]) << shift;
      }
      *out++ = red.of(pixel);
      *out++ = green.of(pixel);
      *out++ = blue.of(pixel);
    }
  }
  return image;
}

}  // namespace pendrel::x11
