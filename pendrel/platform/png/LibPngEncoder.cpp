#include "platform/png/LibPngEncoder.h"

#include <png.h>

#include <csetjmp>
#include <new>

namespace pendrel {

namespace {

struct Sink {
  std::vector<uint8_t>* out;
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void flushBytes(png_structp) {}

// libpng reports errors by longjmp to the setjmp below, so this frame holds nothing with a
// destructor: every C++ object lives in the caller. Returns false on any libpng error.
bool writePng(png_structp png, png_infop info, const Image& image, Sink* sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, writeBytes, flushBytes);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const uint8_t* row = image.rgb.data();
  for (uint32_t y = 0; y < image.height; ++y, row += size_t(image.width) * 3) {
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, nullptr);
  return true;
}

// libpng's own handlers print to stderr; these stay silent. An error handler must not return.
[[noreturn]] void onError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

}  // namespace

std::vector<uint8_t> LibPngEncoder::pngRepresentation(const Image& image) {
  if (image.width == 0 || image.height == 0) return {};
  if (image.rgb.size() != size_t(image.width) * image.height * 3) return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> out;
  Sink sink{&out};
  bool ok = info != nullptr && writePng(png, info, image, &sink);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) out.clear();
  return out;
}

}  // namespace pendrel
