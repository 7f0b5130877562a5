#include "platform/png/LibPngEncoder.h"

#include <gtest/gtest.h>
#include <png.h>

namespace pendrel {
namespace {

// Decodes an 8-bit RGB PNG with libpng's simplified reader.
std::optional<Image> decode(const std::vector<uint8_t>& png) {
  png_image reader{};
  reader.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&reader, png.data(), png.size())) return std::nullopt;
  reader.format = PNG_FORMAT_RGB;
  Image image;
  image.width = reader.width;
  image.height = reader.height;
  image.rgb.resize(PNG_IMAGE_SIZE(reader));
  if (!png_image_finish_read(&reader, nullptr, image.rgb.data(), 0, nullptr)) return std::nullopt;
  return image;
}

TEST(LibPngEncoder, RoundTrip) {
  Image image;
  image.width = 3;
  image.height = 2;
  image.rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> png = LibPngEncoder().pngRepresentation(image);
  ASSERT_FALSE(png.empty());
  std::optional<Image> back = decode(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgb, image.rgb);
}

TEST(LibPngEncoder, NoDataForImagesItCannotEncode) {
  struct Case {
    const char* name;
    Image image;
  };
  std::vector<Case> cases = {
      {"empty", Image{}},
      {"no rows", Image{5, 0, {}}},
      {"buffer shorter than the size", Image{2, 2, std::vector<uint8_t>(11)}},
      // libpng refuses rows wider than its limit of a million pixels: its error path.
      {"wider than libpng takes", Image{1000001, 1, std::vector<uint8_t>(3000003)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(LibPngEncoder().pngRepresentation(c.image).empty());
  }
}

}  // namespace
}  // namespace pendrel
