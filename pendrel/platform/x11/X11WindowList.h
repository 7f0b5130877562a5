// The window list over the X server: the on-screen clients of XClients, frontmost first, without
// desktop windows. Window ids are client XIDs and bounds are frame rectangles (1 point = 1 pixel).
// No reachable X server gives an empty list.

#pragma once

#include <memory>

#include "platform/Windows.h"
#include "platform/x11/XConnection.h"

namespace pendrel::x11 {

class X11WindowList final : public WindowList {
 public:
  explicit X11WindowList(std::shared_ptr<XConnection> x) : x_(std::move(x)) {}
  std::optional<std::vector<WindowDescription>> onScreenWindows() override;

 private:
  std::shared_ptr<XConnection> x_;
};

}  // namespace pendrel::x11
