/*
 * Table tests for the pixel conversion, for propertyText and for wmClassClass. Each case runs
 * under SCOPED_TRACE with its name, so a failure tells which case broke.
 */
#include "platform/x11/XPixels.h"

#include <gtest/gtest.h>

#include "platform/x11/XClients.h"

namespace pendrel::x11 {
namespace {

// Each case gives the size, the raw bytes and the expected RGB triples in row order.
TEST(ZpixmapToRgb, Layouts) {
  struct Case {
    const char* name;
    PixelFormat format;
    uint32_t width, height;
    std::vector<uint8_t> data;
    std::vector<uint8_t> rgb;  // empty: refused
  };
  // Least significant byte first, so bytes 30 20 10 00 make pixel 0x00102030, whose red channel is
  // 0x10.
  PixelFormat lsb32;  // the common server: 32 bits per pixel, BGRX bytes
  PixelFormat msb32 = lsb32;
  msb32.msbFirst = true;
  PixelFormat packed24 = lsb32;
  packed24.bitsPerPixel = 24;
  // Bytes 10 84 make pixel 0x8410: red 16 of 31 gives 132, green 32 of 63 gives (8160+31)/63 =
  // 130, and blue 16 of 31 gives 132.
  PixelFormat rgb565{16, 32, false, 0xf800, 0x07e0, 0x001f};
  PixelFormat msb565 = rgb565;
  msb565.msbFirst = true;
  PixelFormat rgb555{16, 32, false, 0x7c00, 0x03e0, 0x001f};
  PixelFormat wide565 = rgb565;
  wide565.bitsPerPixel = 32;  // 5-6-5 masks in 32-bit pixels
  // Bytes ff 03 08 00 make 0x000803ff. Blue is 0x3ff, giving 255. Green is 0x200, giving
  // (512*255+511)/1023 = 128. Red is 0.
  PixelFormat rgb30{32, 32, false, 0x3ff00000, 0x000ffc00, 0x000003ff};
  // Byte 0xe3 is red 7 of 7, green 0 and blue 3 of 3, so 255, 0, 255; 0x1c is full green.
  PixelFormat rgb332{8, 32, false, 0xe0, 0x1c, 0x03};
  PixelFormat rgb565in4bit = rgb565;
  // 4 bits is not a whole byte per pixel, so readable() refuses it.
  rgb565in4bit.bitsPerPixel = 4;
  PixelFormat maskPastPixel = rgb565;
  // Bit 16 lies outside a 16-bit pixel, so the format is refused.
  maskPastPixel.redMask = 0x1f800;
  // The short-data case is 2x2 at 4 bytes per pixel, needing 16 bytes but given 12.
  std::vector<Case> cases = {
      {"lsb 32",
       lsb32,
       2,
       1,
       {0x30, 0x20, 0x10, 0x00, 0xcc, 0xbb, 0xaa, 0xff},
       {0x10, 0x20, 0x30, 0xaa, 0xbb, 0xcc}},
      {"msb 32", msb32, 1, 1, {0x00, 0x10, 0x20, 0x30}, {0x10, 0x20, 0x30}},
      // 24 bits per pixel: rows of 3 * 3 = 9 bytes padded to 12.
      {"packed 24 with row padding",
       packed24,
       3,
       2,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xee, 0xee, 0xee, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       {3, 2, 1, 6, 5, 4, 9, 8, 7, 7, 8, 9, 4, 5, 6, 1, 2, 3}},
      {"narrow channels widen to 8 bits",
       wide565,
       2,
       1,
       {0xff, 0xff, 0, 0, 0x10, 0x84, 0, 0},  // white; 0x8410 = half of each channel
       {255, 255, 255, 132, 130, 132}},
      // Rows of two 16-bit pixels are 4 bytes; of three, 6 padded to 8.
      {"5-6-5, red green blue and white",
       rgb565,
       3,
       2,
       {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0xee, 0xee, 0xff, 0xff, 0x10, 0x84, 0x00, 0x00},
       {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 132, 130, 132, 0, 0, 0}},
      {"5-6-5 most significant byte first", msb565, 1, 1, {0xf8, 0x1f}, {255, 0, 255}},
      {"5-5-5, red green blue",
       rgb555,
       3,
       1,
       {0x00, 0x7c, 0xe0, 0x03, 0x1f, 0x00},
       {255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"10-10-10", rgb30, 1, 1, {0xff, 0x03, 0x08, 0x00}, {0, 128, 255}},
      {"3-3-2 in one byte", rgb332, 2, 1, {0xe3, 0x1c}, {255, 0, 255, 0, 255, 0}},
      {"4 bits per pixel refused", rgb565in4bit, 1, 1, {0, 0, 0, 0}, {}},
      {"mask outside the pixel refused", maskPastPixel, 1, 1, {0, 0, 0, 0}, {}},
      {"short data refused", lsb32, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Image> image =
        zpixmapToRgb(c.data.data(), c.data.size(), c.width, c.height, c.format);
    // An empty expected rgb marks a case that must yield nullopt; continue skips the size and
    // pixel checks.
    if (c.rgb.empty()) {
      EXPECT_FALSE(image);
      continue;
    }
    // ASSERT_TRUE returns from the whole test on failure, so the cases after a missing image do
    // not run.
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(image->rgb, c.rgb);
  }
}

// Text that is valid UTF-8 is kept as it is. Otherwise every byte is taken as Latin-1 and
// non-ASCII ones become two-byte UTF-8; the overlong and truncated cases count as invalid. Text
// ends at the first NUL.
TEST(PropertyText, Encodings) {
  struct Case {
    const char* name;
    std::string raw, text;
  };
  std::vector<Case> cases = {
      {"ascii", "xlogo", "xlogo"},
      {"utf-8 kept", "Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"latin-1 converted", "Caf\xe9", "Caf\xc3\xa9"},
      {"cut at nul", std::string("a\0b", 3), "a"},
      {"overlong utf-8 is latin-1", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"truncated utf-8 is latin-1", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(propertyText(c.raw.data(), c.raw.size()), c.text);
  }
}

// Raw WM_CLASS is the instance, a NUL, then the class. The class is expected with or without a
// trailing NUL, and nullopt when nothing follows the first NUL or there is no NUL.
TEST(WmClassClass, Parts) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> klass;
  };
  std::vector<Case> cases = {
      {"instance and class", std::string("xlogo\0XLogo\0", 12), "XLogo"},
      {"no trailing nul", std::string("code\0Electron", 13), "Electron"},
      {"instance only", std::string("xlogo\0", 6), std::nullopt},
      {"no nul at all", "xlogo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wmClassClass(c.raw.data(), c.raw.size()), c.klass);
  }
}

}  // namespace
}  // namespace pendrel::x11
