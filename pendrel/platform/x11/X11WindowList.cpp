/*
 * Turns the XClients records into the recorder's window descriptions, keeping only clients that
 * are on screen and not desktop windows, in their frontmost-first order.
 */
#include "platform/x11/X11WindowList.h"

#include "platform/x11/XClients.h"

namespace pendrel::x11 {

std::optional<std::vector<WindowDescription>> X11WindowList::onScreenWindows() {
  return x_->use([](XSession* s) -> std::optional<std::vector<WindowDescription>> {
    if (s == nullptr) return std::vector<WindowDescription>{};
    std::optional<std::vector<XClient>> clients = readClients(*s);
    // Only an unreadable root list fails the whole call; a single vanished window has already been
    // dropped by readClients.
    if (!clients) return std::nullopt;
    std::vector<WindowDescription> windows;
    for (XClient& c : *clients) {
      // Each XClient is used once, so its strings are moved out rather than copied.
      if (!c.onScreen || c.desktop) continue;
      WindowDescription w;
      w.layer = c.layer;
      w.ownerPid = c.pid;
      w.name = std::move(c.name);
      w.ownerName = std::move(c.ownerName);
      w.bounds = c.frameRect;
      w.number = c.window;
      windows.push_back(std::move(w));
    }
    return windows;
  });
}

}  // namespace pendrel::x11
