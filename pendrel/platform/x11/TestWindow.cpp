// x11_test_window: one plain window for the window tests, filled with a single colour by the X
// server itself (its background pixel), so every pixel of a capture is known. The colour becomes
// the pixel of the screen's visual by its masks, each channel rounded to the mask's bits, so it
// holds at any depth with a TrueColor or DirectColor visual (elsewhere RRGGBB is the pixel).
//
//   x11_test_window [--name TEXT] [--class CLASS] [--geometry WxH+X+Y] [--color RRGGBB]
//                   [--type TYPE] [--undecorated] [--twin NAME]
//
// --name sets WM_NAME and _NET_WM_NAME (no --name: the window has neither); --class sets WM_CLASS
// to "CLASS\0CLASS\0"; --type sets _NET_WM_WINDOW_TYPE to _NET_WM_WINDOW_TYPE_<TYPE> (DOCK, ...);
// --undecorated asks the window manager for no frame decoration (Motif hints). The position and
// size are given as the user's choice, so the window manager keeps them. --twin makes a second
// window of the same process, alike but named NAME, mapped after the first (so above it).
//
// Prints each window's id in decimal on its own line once it is mapped, then stays until its
// standard input ends or it is killed.
#include <unistd.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

void setText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, uint32_t(text.size()),
                      text.data());
}

struct Spec {
  const char* name;  // nullptr: no name at all
  std::string klass, type;
  unsigned width, height;
  int x, y;
  uint32_t color;
  bool undecorated;
};

// The root visual's pixel for 0xRRGGBB.
uint32_t pixelOf(xcb_screen_t* screen, uint32_t rgb) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
          v.data->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return rgb;
      uint32_t pixel = 0;
      const uint32_t masks[] = {v.data->red_mask, v.data->green_mask, v.data->blue_mask};
      for (int i = 0; i < 3; ++i) {
        const uint32_t mask = masks[i];
        if (mask == 0) continue;
        const int shift = std::countr_zero(mask);
        const uint64_t max = mask >> shift;
        const uint64_t value = (rgb >> (16 - 8 * i)) & 0xff;
        pixel |= uint32_t((value * max + 127) / 255) << shift;
      }
      return pixel;
    }
  }
  return rgb;
}

// Creates and maps the window; returns once the server has it mapped.
xcb_window_t makeWindow(xcb_connection_t* c, xcb_screen_t* screen, const Spec& s) {
  xcb_window_t w = xcb_generate_id(c);
  uint32_t values[] = {pixelOf(screen, s.color)};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(s.x), int16_t(s.y),
                    uint16_t(s.width), uint16_t(s.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL, values);
  if (s.name != nullptr) {
    setText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, s.name);
    setText(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), s.name);
  }
  std::string wmClass = s.klass + '\0' + s.klass + '\0';
  setText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
  // WM_NORMAL_HINTS: user position and size, and that size as the minimum so it is kept.
  uint32_t hints[18] = {};
  hints[0] = 1 | 2 | 16;  // USPosition, USSize, PMinSize
  hints[1] = uint32_t(s.x);
  hints[2] = uint32_t(s.y);
  hints[3] = s.width;
  hints[4] = s.height;
  hints[5] = s.width;
  hints[6] = s.height;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                      32, 18, hints);
  if (!s.type.empty()) {
    xcb_atom_t value = atom(c, "_NET_WM_WINDOW_TYPE_" + s.type);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, &value);
  }
  if (s.undecorated) {
    xcb_atom_t motif = atom(c, "_MOTIF_WM_HINTS");
    uint32_t motifHints[5] = {2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, motif, motif, 32, 5, motifHints);
  }
  xcb_map_window(c, w);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
  return w;
}

int usage() {
  std::fprintf(stderr,
               "usage: x11_test_window [--name TEXT] [--class CLASS] [--geometry WxH+X+Y] "
               "[--color RRGGBB] [--type TYPE] [--undecorated] [--twin NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = nullptr;
  std::string klass = "TestWindow", type;
  unsigned width = 120, height = 90;
  int x = 0, y = 0;
  uint32_t color = 0x3366cc;
  bool undecorated = false;
  const char* twin = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--undecorated") {
      undecorated = true;
    } else if (!hasValue) {
      return usage();
    } else if (arg == "--name") {
      name = argv[++i];
    } else if (arg == "--class") {
      klass = argv[++i];
    } else if (arg == "--twin") {
      twin = argv[++i];
    } else if (arg == "--type") {
      type = argv[++i];
    } else if (arg == "--color") {
      color = uint32_t(std::strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--geometry") {
      if (std::sscanf(argv[++i], "%ux%u%d%d", &width, &height, &x, &y) != 4) return usage();
    } else {
      return usage();
    }
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x11_test_window: cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Spec first{name, klass, type, width, height, x, y, color, undecorated};
  std::printf("%u\n", makeWindow(c, screen, first));
  if (twin != nullptr) {
    Spec second = first;
    second.name = twin;
    std::printf("%u\n", makeWindow(c, screen, second));
  }
  std::fflush(stdout);

  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  xcb_disconnect(c);
  return 0;
}
