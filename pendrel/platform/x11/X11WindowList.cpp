#include "platform/x11/X11WindowList.h"

#include <filesystem>
#include <system_error>

#include "platform/x11/XClients.h"

namespace pendrel::x11 {

std::optional<std::vector<WindowDescription>> X11WindowList::onScreenWindows() {
  return x_->use([](XSession* s) -> std::optional<std::vector<WindowDescription>> {
    if (s == nullptr) return std::vector<WindowDescription>{};
    std::optional<std::vector<XClient>> clients = readClients(*s);
    if (!clients) return std::nullopt;
    std::vector<WindowDescription> windows;
    for (XClient& c : *clients) {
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

std::string ProcWindowOwners::bundleIdentifier(int32_t pid) {
  if (pid <= 0) return "";
  std::error_code error;
  std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return "";
  return exe.filename().string();
}

}  // namespace pendrel::x11
