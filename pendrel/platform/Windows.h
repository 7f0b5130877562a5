// The desktop's list of on-screen windows, as the recorder's window requests read it.
//
// One implementation per backend: X11WindowList (x11/X11WindowList.h) over the X server's stacking
// list, and SimulatedWindowList (simulated/SimulatedWindows.h) for tests.
//
// Threading: called on the request thread, one call at a time. Every call reads afresh; nothing is
// cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pendrel {

// A rectangle in points, origin at the top left of the desktop, y growing downwards. On X11 one
// point is one pixel.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  // Half-open: the left and top edges are inside, the right and bottom edges are not.
  bool contains(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
  bool operator==(const Rect&) const = default;
};

// One window of the list. A member the window server cannot tell for this window is empty.
struct WindowDescription {
  std::optional<int64_t> layer;          // 0 for ordinary application windows
  std::optional<int32_t> ownerPid;       // process that owns the window
  std::optional<std::string> name;       // the window's title
  std::optional<std::string> ownerName;  // the owning application's name
  std::optional<Rect> bounds;            // the window's frame, in points
  std::optional<uint32_t> number;        // the window's id; 0 is never a window
  bool operator==(const WindowDescription&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;

  // The windows that are on screen, without desktop elements, frontmost first. nullopt when the
  // list cannot be read; an empty list when no window is on screen or no display is reachable.
  virtual std::optional<std::vector<WindowDescription>> onScreenWindows() = 0;
};

}  // namespace pendrel
