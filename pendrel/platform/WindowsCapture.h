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
};

class PngEncoder {
 public:
  virtual ~PngEncoder() = default;

  // The PNG file's bytes; empty when the image cannot be encoded (an empty image among others).
  virtual std::vector<uint8_t> pngRepresentation(const Image& image) = 0;
};

}  // namespace pendrel
