// PNG encoding with libpng: 8-bit RGB, no interlacing, default filters and compression. The
// writer encodes each band of rows as it arrives, so it holds libpng's own buffers and the
// compressed file, never the image.
#pragma once

#include "platform/WindowsCapture.h"

namespace pendrel {

class LibPngEncoder final : public PngEncoder {
 public:
  // Empty for an image without pixels, an image whose buffer does not match its size, or any
  // libpng error.
  std::vector<uint8_t> pngRepresentation(const Image& image) override;
  // Refuses begin() for an image without pixels or one libpng cannot take (wider than its limit
  // of a million pixels), and addRows() past the last row or after a libpng error.
  std::unique_ptr<PngWriter> pngWriter() override;
};

}  // namespace pendrel
