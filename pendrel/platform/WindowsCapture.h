// What can be captured on screen (displays and windows), the capture of one window or display into
// an image, and the PNG encoding of that image.
//
// Implementations: X11ScreenCapture (x11/X11ScreenCapture.h: RandR monitors, Composite, GetImage)
// with LibPngEncoder (png/LibPngEncoder.h), and the simulated ones (simulated/SimulatedWindows.h).
//
// Threading: every method may be called from any thread; an implementation serialises its calls
// to the display itself. Nothing is cached between calls: each call reads the screen afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Windows.h"
#include "sidecar/status.h"

namespace pendrel {

struct OwningApplication {
  std::string applicationName;
  bool operator==(const OwningApplication&) const = default;
};

struct ShareableWindow {
  uint32_t windowId = 0;  // the same id as WindowDescription::number
  Rect frame;             // in points
  std::optional<std::string> title;
  std::optional<OwningApplication> owningApplication;  // empty when the owner is unknown
  bool operator==(const ShareableWindow&) const = default;
};

struct ShareableDisplay {
  uint32_t displayId = 0;
  Rect frame;  // in points, desktop coordinates
  bool operator==(const ShareableDisplay&) const = default;
};

// Displays in the display server's order (the first is the main one) and windows in no promised
// order.
struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
};

// What one capture shows: a window on its own (its own pixels, whatever covers it), or a whole
// display with every window on it.
struct ContentFilter {
  enum class Kind { window, display };
  Kind kind = Kind::display;
  uint32_t id = 0;            // windowId or displayId
  Rect contentRect;           // the captured area, in points
  float pointPixelScale = 1;  // pixels per point
};

struct CaptureConfiguration {
  int64_t width = 0;   // requested image width, in pixels
  int64_t height = 0;  // requested image height, in pixels
  bool showsCursor = true;
};

// 8-bit RGB pixels, rows top to bottom, 3 * width bytes per row, no padding.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
};

// Takes an image band by band, so that whoever produces it need not hold it whole: begin() once
// with the image's pixel size, then addRows() with bands of any number of rows, top to bottom,
// each row once, laid out as Image's rows. Returns false when it refuses (for example on an
// encoding error); the producer then stops and leaves the reason to the sink.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  virtual bool begin(uint32_t width, uint32_t height) = 0;
  virtual bool addRows(const uint8_t* rgb, uint32_t rows) = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // False when the running system cannot take screenshots at all (the request is then refused
  // before anything is captured).
  virtual bool screenshotsSupported() = 0;

  // The displays and windows that can be captured. excludingDesktopWindows drops desktop
  // elements; onScreenWindowsOnly drops windows that are not visible. With no display reachable:
  // an empty content (no displays, no windows). Error: the display server's failure text.
  virtual sidecar::Result<ShareableContent> shareableContent(bool excludingDesktopWindows,
                                                             bool onScreenWindowsOnly) = 0;

  // The filter for one window on its own, or for one display excluding no window.
  virtual ContentFilter windowFilter(const ShareableWindow& window) = 0;
  virtual ContentFilter displayFilter(const ShareableDisplay& display) = 0;

  // Captures what the filter shows. The configuration asks for a pixel size that the image need
  // not have: the image's own width and height are what it has. Error: the failure's text (for
  // example a window that no longer exists).
  virtual sidecar::Result<Image> captureImage(const ContentFilter& filter,
                                              const CaptureConfiguration& configuration) = 0;

  // The same capture handed to sink band by band. A backend that reads the display a band at a
  // time holds one band at most, whatever the image's size; this default captures the whole image
  // with captureImage() and hands it over as one band. Error: as captureImage(). A sink that
  // refuses a band ends the capture without an error of the capture's own.
  virtual sidecar::Status captureImageInBands(const ContentFilter& filter,
                                              const CaptureConfiguration& configuration,
                                              ImageSink& sink) {
    sidecar::Result<Image> image = captureImage(filter, configuration);
    if (!image.ok()) return image.status();
    if (sink.begin(image->width, image->height)) sink.addRows(image->rgb.data(), image->height);
    return sidecar::Status::Ok();
  }
};

// A PNG file written from the bands an ImageSink takes, encoded as they arrive.
class PngWriter : public ImageSink {
 public:
  // The file's bytes once every row arrived; empty when the image cannot be encoded (an empty
  // image, rows missing, an encoder error). Called once, last.
  virtual std::vector<uint8_t> finish() = 0;
  // The size begin() was given (0 x 0 before).
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

class PngEncoder {
 public:
  virtual ~PngEncoder() = default;

  // The PNG file's bytes; empty when the image cannot be encoded (an empty image among others).
  virtual std::vector<uint8_t> pngRepresentation(const Image& image) = 0;

  // A writer for one image; the bytes it gives are those pngRepresentation() gives for the same
  // pixels.
  virtual std::unique_ptr<PngWriter> pngWriter() = 0;
};

}  // namespace pendrel
