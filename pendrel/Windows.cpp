// The window list and screenshots: the listing and frontmost-window rules over the window list,
// and the capture of a window or a display through the screen capture and the PNG encoder.
#include "Windows.h"

#include <unistd.h>

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

#include "Recorder.h"
#include "platform/Platform.h"

namespace pendrel {

using nlohmann::json;

namespace {

// Owner names whose windows a screenshot never takes: the host application and its runtime.
constexpr const char* kHostOwnerNames[] = {"Tirvo", "Electron"};
constexpr double kMinCaptureSide = 8;  // points
constexpr const char* kScreenName = "Screen";

bool isHostOwner(const std::string& ownerName) {
  for (const char* host : kHostOwnerNames)
    if (ownerName == host) return true;
  return false;
}

// The shareable window with the given id, or nullptr.
const ShareableWindow* findWindow(const ShareableContent& content, uint32_t id) {
  for (const ShareableWindow& w : content.windows)
    if (w.windowId == id) return &w;
  return nullptr;
}

// The display whose frame holds the window's centre, else the first one; nullptr without any.
const ShareableDisplay* displayFor(const ShareableContent& content, const ShareableWindow* window) {
  if (content.displays.empty()) return nullptr;
  if (window != nullptr) {
    double x = window->frame.midX(), y = window->frame.midY();
    for (const ShareableDisplay& d : content.displays)
      if (d.frame.contains(x, y)) return &d;
  }
  return &content.displays.front();
}

// Pixels for a length in points: the product in double precision, halves rounded away from zero.
int64_t pixels(double points, float pointPixelScale) {
  return std::llround(points * double(pointPixelScale));
}

}  // namespace

json listWindows(WindowList& list, const BundleIdentifierLookup& bundleIdentifier, int32_t ownPid) {
  json windows = json::array();
  std::optional<std::vector<WindowDescription>> descriptions = list.onScreenWindows();
  if (!descriptions) return {{"windows", windows}};
  std::map<int32_t, std::string> bundleIds;  // for this call only, "" included
  for (const WindowDescription& w : *descriptions) {
    if (w.layer != 0) continue;
    int32_t pid = w.ownerPid.value_or(-1);
    if (pid == ownPid) continue;
    std::string title = w.name.value_or("");
    if (title.empty()) continue;
    auto cached = bundleIds.find(pid);
    if (cached == bundleIds.end()) cached = bundleIds.emplace(pid, bundleIdentifier(pid)).first;
    windows.push_back({{"pid", pid},
                       {"appName", w.ownerName.value_or("")},
                       {"title", title},
                       {"bundleId", cached->second}});
  }
  return {{"windows", windows}};
}

FrontmostWindow frontmostWindow(WindowList& list, int32_t ownPid) {
  std::optional<std::vector<WindowDescription>> descriptions = list.onScreenWindows();
  if (!descriptions) return {};
  for (const WindowDescription& w : *descriptions) {
    if (w.layer != 0) continue;
    if (w.ownerPid && *w.ownerPid == ownPid) continue;
    std::string owner = w.ownerName.value_or("");
    if (isHostOwner(owner)) continue;
    if (!w.bounds || !(std::fabs(w.bounds->width) >= kMinCaptureSide) ||
        !(std::fabs(w.bounds->height) >= kMinCaptureSide))
      continue;
    return {w.number.value_or(0), owner.empty() ? kScreenName : owner};
  }
  return {};
}

json takeScreenshot(WindowList& list, ScreenCapture& capture, PngEncoder& encoder, bool fullScreen,
                    int32_t ownPid) {
  FrontmostWindow front = frontmostWindow(list, ownPid);
  if (!fullScreen && front.id == 0) throw RecorderError::noWindow();

  // The capture runs on this thread: the caller waits for it either way, without a time limit.
  sidecar::Result<ShareableContent> content =
      capture.shareableContent(/*excludingDesktopWindows=*/false, /*onScreenWindowsOnly=*/true);
  if (!content.ok()) throw std::runtime_error(content.message());
  const ShareableWindow* window = findWindow(*content, front.id);

  ContentFilter filter;
  std::string appName = kScreenName, windowTitle;
  if (!fullScreen) {
    if (window == nullptr) throw RecorderError::noWindow();
    filter = capture.windowFilter(*window);
    appName =
        window->owningApplication ? window->owningApplication->applicationName : front.ownerName;
    windowTitle = window->title.value_or("");
  } else {
    const ShareableDisplay* display = displayFor(*content, window);
    if (display == nullptr) throw RecorderError::noDisplay();
    filter = capture.displayFilter(*display);
  }

  CaptureConfiguration configuration;
  configuration.showsCursor = false;
  configuration.width = pixels(filter.contentRect.width, filter.pointPixelScale);
  configuration.height = pixels(filter.contentRect.height, filter.pointPixelScale);
  // Encoded band by band as the capture reads it: a huge window never sits whole in memory.
  std::unique_ptr<PngWriter> writer = encoder.pngWriter();
  sidecar::Status captured = capture.captureImageInBands(filter, configuration, *writer);
  if (!captured.ok()) throw std::runtime_error(captured.message());

  std::vector<uint8_t> png = writer->finish();
  if (png.empty()) throw RecorderError::badRequest("failed to encode screenshot PNG");
  return {{"pngBase64", base64Encode(png)},
          {"appName", appName},
          {"windowTitle", windowTitle},
          {"width", writer->width()},
          {"height", writer->height()}};
}

std::string base64Encode(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// --- RecorderManager's window operations.

json RecorderManager::windowList() {
  RunningApps& apps = *platform_.runningApps;
  auto bundleIdentifier = [&apps](int32_t pid) {
    std::optional<RunningApplication> app = apps.runningApplication(pid);
    return app ? app->bundleIdentifier : std::string();
  };
  return listWindows(*platform_.windowList, bundleIdentifier, getpid());
}

bool RecorderManager::screenshotSupported() {
  return platform_.screenCapture->screenshotsSupported();
}

json RecorderManager::screenshot(bool fullScreen) {
  return takeScreenshot(*platform_.windowList, *platform_.screenCapture, *platform_.pngEncoder,
                        fullScreen, getpid());
}

}  // namespace pendrel
