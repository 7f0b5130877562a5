// The window list and screenshots of the recorder, as functions of the platform's window
// facilities; RecorderManager::windowList() and screenshot() (Windows.cpp) call them with the
// manager's platform. They keep no state between calls: every call reads the screen afresh.
//
// Threading: the request thread, one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Windows.h"
#include "platform/WindowsCapture.h"

namespace pendrel {

// The bundle identifier of the running application with a process id; "" when there is none or
// it has none.
using BundleIdentifierLookup = std::function<std::string(int32_t pid)>;

// {"windows": [{"pid","appName","title","bundleId"}...]}: the titled layer-0 windows of other
// processes, frontmost first. An unreadable list gives no windows. Never throws.
nlohmann::json listWindows(WindowList& list, const BundleIdentifierLookup& bundleIdentifier,
                           int32_t ownPid);

// The window a screenshot takes: the first window of layer 0, not of this process, not owned by
// the host application ("Tirvo") or its runtime ("Electron"), at least 8 x 8 points.
struct FrontmostWindow {
  uint32_t id = 0;                   // 0: no window qualifies
  std::string ownerName = "Screen";  // "Screen" when the window has no owner name
};
FrontmostWindow frontmostWindow(WindowList& list, int32_t ownPid);

// Captures the frontmost window, or in full-screen mode the display holding the frontmost
// window's centre (else the first display), and returns {"pngBase64","appName","windowTitle",
// "width","height"} with the image's own size. Throws RecorderError noWindow, noDisplay or
// badRequest("failed to encode screenshot PNG"), or std::runtime_error with the capture's own
// text when the content query or the capture fails.
nlohmann::json takeScreenshot(WindowList& list, ScreenCapture& capture, PngEncoder& encoder,
                              bool fullScreen, int32_t ownPid);

// Standard base64 with padding, no line breaks.
std::string base64Encode(const std::vector<uint8_t>& bytes);

}  // namespace pendrel
