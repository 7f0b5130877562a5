/*
 * Checks the libpng encoder three ways: it decodes the output with libpng's simplified reader and
 * compares pixels, it makes sure images the encoder cannot take give empty data, and it feeds a
 * writer the same image in bands of different heights. The banded output must be byte-identical to
 * the whole-image call.
 */
#include "platform/png/LibPngEncoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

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
  // With format RGB this is width × height × 3 bytes.
  image.rgb.resize(PNG_IMAGE_SIZE(reader));
  // A row stride of 0 lets libpng derive the stride from the width and format.
  if (!png_image_finish_read(&reader, nullptr, image.rgb.data(), 0, nullptr)) return std::nullopt;
  return image;
}

TEST(LibPngEncoder, RoundTrip) {
  Image image;
  image.width = 3;
  image.height = 2;
  // 3 × 2 pixels, 18 bytes, given row by row.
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
  // A 2 × 2 image needs 12 bytes, so 11 is refused before libpng runs; the wide case passes the
  // size check and fails inside libpng.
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

// An image whose every row differs, so a band out of place shows.
Image gradient(uint32_t width, uint32_t height) {
  Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = uint8_t(i * 7 + i / 97);
  return image;
}

TEST(LibPngEncoder, AWriterFedInBandsGivesTheSameFile) {
  const Image image = gradient(37, 53);
  const std::vector<uint8_t> whole = LibPngEncoder().pngRepresentation(image);
  ASSERT_FALSE(whole.empty());
  // 5 does not divide 53, so the last band has 3 rows; 52 leaves a last band of 1; 53 sends the
  // whole image in one call.
  for (uint32_t band : {1u, 5u, 52u, 53u}) {
    SCOPED_TRACE(band);
    std::unique_ptr<PngWriter> writer = LibPngEncoder().pngWriter();
    ASSERT_TRUE(writer->begin(image.width, image.height));
    for (uint32_t top = 0; top < image.height; top += band) {
      // Clips the last band: at top 50 with band 5, only 3 rows remain.
      const uint32_t rows = std::min(band, image.height - top);
      ASSERT_TRUE(writer->addRows(image.rgb.data() + size_t(top) * image.width * 3, rows));
    }
    EXPECT_EQ(writer->width(), 37u);
    EXPECT_EQ(writer->height(), 53u);
    EXPECT_EQ(writer->finish(), whole);
  }
}

TEST(LibPngEncoder, AWriterGivesNoDataForAnIncompleteOrOverfullImage) {
  const Image image = gradient(4, 3);
  struct Case {
    const char* name;
    uint32_t width, height;
    std::vector<uint32_t> bands;
  };
  const std::vector<Case> cases = {
      {"rows missing", 4, 3, {2}},
      {"rows past the last", 4, 2, {3}},
      {"no rows at all", 4, 3, {}},
      {"no pixels", 0, 3, {3}},
      {"wider than libpng takes", 1000001, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PngWriter> writer = LibPngEncoder().pngWriter();
    // The results of begin and addRows are ignored: whichever step refuses, the sticky failure or
    // the missing rows must leave finish empty.
    writer->begin(c.width, c.height);
    // Always the image's first rows; only their count matters here.
    for (uint32_t rows : c.bands) writer->addRows(image.rgb.data(), rows);
    EXPECT_TRUE(writer->finish().empty());
  }
}

}  // namespace
}  // namespace pendrel
