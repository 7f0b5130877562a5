#include "platform/x11/X11ScreenCapture.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xinerama.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "platform/x11/XClients.h"
#include "platform/x11/XPixels.h"

namespace pendrel::x11 {

namespace {

using sidecar::Result;
using sidecar::Status;

// Automatic redirection gives a window a pixmap holding what the screen showed of it; the parts
// that were covered are filled in only when the application repaints them. Observed: well under
// this much time after the redirect. Waited for at most once per X connection.
constexpr std::chrono::milliseconds kRepaintAfterRedirect{300};

std::string hexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

std::vector<ShareableDisplay> readDisplays(XSession& s) {
  xcb_connection_t* c = s.conn;
  std::vector<ShareableDisplay> displays;
  auto add = [&](double x, double y, double w, double h) {
    displays.push_back({uint32_t(displays.size() + 1), Rect{x, y, w, h}});
  };
  if (s.hasRandr15) {
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        c, xcb_randr_get_monitors(c, s.screen->root, /*get_active=*/1), &error));
    XError owned(error);
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        add(it.data->x, it.data->y, it.data->width, it.data->height);
      }
    }
    if (!displays.empty()) return displays;
  }
  if (s.hasXinerama) {
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_xinerama_query_screens_reply_t> heads(
        xcb_xinerama_query_screens_reply(c, xcb_xinerama_query_screens(c), &error));
    XError owned(error);
    if (heads) {
      for (auto it = xcb_xinerama_query_screens_screen_info_iterator(heads.get()); it.rem;
           xcb_xinerama_screen_info_next(&it)) {
        add(it.data->x_org, it.data->y_org, it.data->width, it.data->height);
      }
    }
    if (!displays.empty()) return displays;
  }
  add(0, 0, s.screen->width_in_pixels, s.screen->height_in_pixels);
  return displays;
}

// How pixels of depth in visual are laid out: the server's image format for the depth and the
// visual's masks. nullopt when the visual has no masks (PseudoColor, GrayScale and the static
// kinds) or its layout is not one zpixmapToRgb reads.
std::optional<PixelFormat> pixelFormat(XSession& s, uint8_t depth, xcb_visualid_t visual) {
  const xcb_setup_t* setup = xcb_get_setup(s.conn);
  PixelFormat format;
  format.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool found = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      format.bitsPerPixel = it.data->bits_per_pixel;
      format.scanlinePad = it.data->scanline_pad;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
    for (auto d = xcb_screen_allowed_depths_iterator(screens.data); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != visual) continue;
        if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
            v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
          return std::nullopt;
        format.redMask = v.data->red_mask;
        format.greenMask = v.data->green_mask;
        format.blueMask = v.data->blue_mask;
        if (!readable(format)) return std::nullopt;
        return format;
      }
    }
  }
  return std::nullopt;
}

// One GetImage reply holds about this many bytes of server pixels (a band of rows, at least
// one row); the band's RGB copy is three quarters of that at 32 bits per pixel. Larger bands
// save no time worth having: each request carries a megabyte.
constexpr size_t kBandBytes = size_t(1) << 20;

// Reads the rectangle of a drawable (a window or a pixmap) as RGB into sink, one band of rows per
// GetImage request, so no more than one band is held at a time.
Status readPixels(XSession& s, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
                  uint16_t height, xcb_visualid_t visual, const std::string& what,
                  ImageSink& sink) {
  xcb_connection_t* c = s.conn;
  const uint32_t bandRows = uint32_t(std::clamp<size_t>(
      kBandBytes / (size_t(std::max<uint16_t>(width, 1)) * 4), 1, std::max<uint16_t>(height, 1)));
  std::optional<PixelFormat> format;
  for (uint32_t top = 0; top < height; top += bandRows) {
    const uint32_t rows = std::min<uint32_t>(bandRows, height - top);
    const int32_t bandY = int32_t(y) + int32_t(top);
    if (bandY > INT16_MAX) {
      return Status::Error(what + ": rows below " + std::to_string(INT16_MAX) + " cannot be read");
    }
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, int16_t(bandY),
                                          width, uint16_t(rows), ~0u),
                            &error));
    XError owned(error);
    if (!reply) {
      return Status::Error(what + ": " +
                           (error ? xErrorName(error->error_code) : "X connection lost"));
    }
    if (!format) {
      format = pixelFormat(s, reply->depth, visual);
      if (!format) {
        return Status::Error(what + ": pixels of depth " + std::to_string(reply->depth) +
                             " cannot be read");
      }
    }
    std::optional<Image> band =
        zpixmapToRgb(xcb_get_image_data(reply.get()), xcb_get_image_data_length(reply.get()), width,
                     rows, *format);
    if (!band) return Status::Error(what + ": the server's image is incomplete");
    reply.reset();  // the server's copy of the band goes before the next one comes
    if (top == 0 && !sink.begin(width, height)) return Status::Ok();
    if (!sink.addRows(band->rgb.data(), rows)) return Status::Ok();
  }
  return Status::Ok();
}

// The root window's pixels in rect, clipped to the screen.
Status captureRoot(XSession& s, const Rect& rect, const std::string& what, ImageSink& sink) {
  double x0 = std::max(rect.x, 0.0), y0 = std::max(rect.y, 0.0);
  double x1 = std::min(rect.x + rect.width, double(s.screen->width_in_pixels));
  double y1 = std::min(rect.y + rect.height, double(s.screen->height_in_pixels));
  if (x1 <= x0 || y1 <= y0) return Status::Error(what + ": the area lies off the screen");
  return readPixels(s, s.screen->root, int16_t(x0), int16_t(y0), uint16_t(x1 - x0),
                    uint16_t(y1 - y0), s.screen->root_visual, what, sink);
}

// Redirects the root's children once per connection; false when Composite refuses.
bool redirectOnce(XSession& s) {
  if (s.redirected) return true;
  xcb_generic_error_t* error =
      xcb_request_check(s.conn, xcb_composite_redirect_subwindows_checked(
                                    s.conn, s.screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
  if (error) {
    std::free(error);
    return false;
  }
  s.redirected = true;
  std::this_thread::sleep_for(kRepaintAfterRedirect);
  return true;
}

struct PixmapGuard {
  xcb_connection_t* conn;
  xcb_pixmap_t pixmap;
  ~PixmapGuard() { xcb_free_pixmap(conn, pixmap); }
};

Status captureWindow(XSession& s, xcb_window_t window, ImageSink& sink) {
  std::string what = "capture window " + hexId(window);
  std::optional<XFrame> frame = frameOf(s, window);
  if (!frame) return Status::Error(what + ": the window no longer exists");
  if (!frame->viewable) return Status::Error(what + ": the window is not on screen");
  if (!s.hasComposite || !redirectOnce(s)) return captureRoot(s, frame->rect, what, sink);

  xcb_connection_t* c = s.conn;
  auto attrs = XReply<xcb_get_window_attributes_reply_t>(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, frame->frame), nullptr));
  if (!attrs) return Status::Error(what + ": the window no longer exists");
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame->frame, pixmap));
  if (error) {
    XError owned(error);
    return Status::Error(what + ": " + xErrorName(error->error_code));
  }
  PixmapGuard guard{c, pixmap};
  error = nullptr;
  XReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, pixmap), &error));
  XError geometryError(error);
  if (!geometry) return Status::Error(what + ": the window no longer exists");
  return readPixels(s, pixmap, 0, 0, geometry->width, geometry->height, attrs->visual, what, sink);
}

// Keeps every band: the whole image.
class ImageCollector final : public ImageSink {
 public:
  bool begin(uint32_t width, uint32_t height) override {
    image.width = width;
    image.height = height;
    image.rgb.reserve(size_t(width) * height * 3);
    return true;
  }
  bool addRows(const uint8_t* rgb, uint32_t rows) override {
    image.rgb.insert(image.rgb.end(), rgb, rgb + size_t(image.width) * rows * 3);
    return true;
  }
  Image image;
};

}  // namespace

Result<ShareableContent> X11ScreenCapture::shareableContent(bool excludingDesktopWindows,
                                                            bool onScreenWindowsOnly) {
  return x_->use([&](XSession* s) -> Result<ShareableContent> {
    ShareableContent content;
    if (s == nullptr) return content;
    std::optional<std::vector<XClient>> clients = readClients(*s);
    if (!clients) return Result<ShareableContent>::Error("read the X window list: request failed");
    content.displays = readDisplays(*s);
    for (XClient& client : *clients) {
      if (onScreenWindowsOnly && !client.onScreen) continue;
      if (excludingDesktopWindows && client.desktop) continue;
      ShareableWindow w;
      w.windowId = client.window;
      w.frame = client.frameRect;
      w.title = std::move(client.name);
      if (client.pid) w.owningApplication = OwningApplication{client.ownerName.value_or("")};
      content.windows.push_back(std::move(w));
    }
    return content;
  });
}

ContentFilter X11ScreenCapture::windowFilter(const ShareableWindow& window) {
  return ContentFilter{ContentFilter::Kind::window, window.windowId,
                       Rect{0, 0, window.frame.width, window.frame.height}, 1};
}

ContentFilter X11ScreenCapture::displayFilter(const ShareableDisplay& display) {
  return ContentFilter{ContentFilter::Kind::display, display.displayId, display.frame, 1};
}

Result<Image> X11ScreenCapture::captureImage(const ContentFilter& filter,
                                             const CaptureConfiguration& configuration) {
  ImageCollector collector;
  Status status = captureImageInBands(filter, configuration, collector);
  if (!status.ok()) return status;
  return std::move(collector.image);
}

Status X11ScreenCapture::captureImageInBands(const ContentFilter& filter,
                                             const CaptureConfiguration& /*configuration*/,
                                             ImageSink& sink) {
  return x_->use([&](XSession* s) -> Status {
    if (s == nullptr) return Status::Error("capture: no X display can be reached");
    if (filter.kind == ContentFilter::Kind::window) return captureWindow(*s, filter.id, sink);
    return captureRoot(*s, filter.contentRect, "capture display " + std::to_string(filter.id),
                       sink);
  });
}

}  // namespace pendrel::x11
