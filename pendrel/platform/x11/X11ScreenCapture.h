// Screen capture over the X server.
//
// Displays are the RandR 1.5 monitors that are active, in the server's order; without RandR 1.5
// the Xinerama heads; without those the root screen. Windows are the clients of XClients, with
// their client XIDs as window ids and their frame rectangles (title bar included) as frames.
//
// A window is captured with Composite: the root's children are redirected once per X connection
// (automatic redirection, so the screen looks the same) and the frame's own pixmap is read, which
// holds the window's own pixels even where another window covers it. Without Composite the root
// window's pixels in the frame's rectangle are read, clipped to the screen. A display is the root
// window's pixels in the monitor's rectangle. The pointer is never part of an X image.
//
// One point is one pixel: every filter has a pointPixelScale of 1, and images are taken at the
// server's size whatever the configuration asks. Screenshots are always supported.
#pragma once

#include <memory>

#include "platform/WindowsCapture.h"
#include "platform/x11/XConnection.h"

namespace pendrel::x11 {

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(std::shared_ptr<XConnection> x) : x_(std::move(x)) {}

  bool screenshotsSupported() override { return true; }
  sidecar::Result<ShareableContent> shareableContent(bool excludingDesktopWindows,
                                                     bool onScreenWindowsOnly) override;
  ContentFilter windowFilter(const ShareableWindow& window) override;
  ContentFilter displayFilter(const ShareableDisplay& display) override;
  sidecar::Result<Image> captureImage(const ContentFilter& filter,
                                      const CaptureConfiguration& configuration) override;
  // Reads the image in bands of about 1 MB of server pixels each (at least one row).
  sidecar::Status captureImageInBands(const ContentFilter& filter,
                                      const CaptureConfiguration& configuration,
                                      ImageSink& sink) override;

 private:
  std::shared_ptr<XConnection> x_;
};

}  // namespace pendrel::x11
