// PNG encoding with libpng: 8-bit RGB, no interlacing, default filters and compression.
#pragma once

#include "platform/WindowsCapture.h"

namespace pendrel {

class LibPngEncoder final : public PngEncoder {
 public:
  // Empty for an image without pixels, an image whose buffer does not match its size, or any
  // libpng error.
  std::vector<uint8_t> pngRepresentation(const Image& image) override;
};

}  // namespace pendrel
