/*
 * Encodes 8-bit RGB pixels to an in-memory PNG with libpng, either a whole image at once or
 * through a writer fed bands of rows. libpng hands its output to writeBytes, which appends to the
 * writer's vector through the Sink. Its errors reach onError, which longjmps back to the setjmp in
 * startPng, writeRows or endPng, so no C++ frame is jumped over. A writer takes begin once,
 * addRows until every row is in, then finish; the first failure sticks and drops whatever output
 * was made.
 */
#include "platform/png/LibPngEncoder.h"

#include <png.h>

#include <csetjmp>
#include <new>

namespace pendrel {

namespace {

struct Sink {
  std::vector<uint8_t>* out;
};

// Turns bad_alloc into png_error, so no exception crosses libpng's C frames; png_error ends in
// onError's longjmp.
void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

// Nothing to flush: the output is already in memory.
void flushBytes(png_structp) {}

// libpng reports errors by longjmp to the setjmp in each of these three, so their frames hold
// nothing with a destructor: every C++ object lives in the caller. Each returns false on any
// libpng error, after which the write struct is only good for destroying.
bool startPng(png_structp png, png_infop info, uint32_t width, uint32_t height, Sink* sink) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, writeBytes, flushBytes);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  return true;
}

bool writeRows(png_structp png, const uint8_t* rgb, uint32_t width, uint32_t rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  const uint8_t* row = rgb;
  // Rows are packed at 3 bytes per pixel, so width 37 steps 111 bytes; size_t keeps width × 3 from
  // wrapping in 32 bits.
  for (uint32_t y = 0; y < rows; ++y, row += size_t(width) * 3) {
    png_write_row(png, const_cast<png_bytep>(row));
  }
  return true;
}

bool endPng(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

// libpng's own handlers print to stderr; these stay silent. An error handler must not return.
[[noreturn]] void onError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

class LibPngWriter final : public PngWriter {
 public:
  LibPngWriter() = default;
  LibPngWriter(const LibPngWriter&) = delete;  // sink_ points into this object
  LibPngWriter& operator=(const LibPngWriter&) = delete;
  ~LibPngWriter() override {
    // info_ is null when begin failed after the write struct was created.
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }

  bool begin(uint32_t width, uint32_t height) override {
    if (png_ != nullptr || failed_ || width == 0 || height == 0) return fail();
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png_ == nullptr) return fail();
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr || !startPng(png_, info_, width, height, &sink_)) return fail();
    width_ = width;
    height_ = height;
    return true;
  }

  bool addRows(const uint8_t* rgb, uint32_t rows) override {
    // written_ never exceeds height_, so the subtraction cannot wrap: with height 53 and 52 rows
    // written, at most 1 more row is taken.
    if (png_ == nullptr || failed_ || rows > height_ - written_) return fail();
    if (!writeRows(png_, rgb, width_, rows)) return fail();
    written_ += rows;
    return true;
  }

  std::vector<uint8_t> finish() override {
    // An image with rows still missing (written_ below height_) gives no data.
    if (png_ == nullptr || failed_ || written_ != height_ || !endPng(png_)) return {};
    return std::move(out_);
  }

  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }

 private:
  // Clearing out_ keeps a partial file from ever being returned; returning false lets callers
  // write return fail().
  bool fail() {
    failed_ = true;
    out_.clear();
    return false;
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<uint8_t> out_;
  // Must follow out_, which it points to, because members are built in declaration order.
  Sink sink_{&out_};
  uint32_t width_ = 0, height_ = 0, written_ = 0;
  bool failed_ = false;
};

}  // namespace

std::vector<uint8_t> LibPngEncoder::pngRepresentation(const Image& image) {
  if (image.width == 0 || image.height == 0) return {};
  // The buffer must hold exactly width × height × 3 bytes: a 3 × 2 image needs 18.
  if (image.rgb.size() != size_t(image.width) * image.height * 3) return {};
  LibPngWriter writer;
  if (!writer.begin(image.width, image.height) || !writer.addRows(image.rgb.data(), image.height))
    return {};
  return writer.finish();
}

std::unique_ptr<PngWriter> LibPngEncoder::pngWriter() {
  return std::make_unique<LibPngWriter>();
}

}  // namespace pendrel
