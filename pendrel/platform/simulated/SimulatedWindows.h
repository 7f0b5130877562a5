// Scripted stand-ins for the window list, the screen capture and the PNG encoder, covering what a
// real X server cannot show on demand: a pixel scale of 2, a system too old for screenshots,
// windows without a process, windows of the recorder itself, windows without an owning
// application, an unreadable list, failing content queries and captures, and an encoder that
// yields nothing.
//
// The three stand-ins share one WindowScript; a test changes it between requests through the
// shared_ptr it keeps. Threading: any thread, one call at a time (the recorder's request thread).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Windows.h"
#include "platform/WindowsCapture.h"

namespace pendrel {

struct WindowScript {
  struct Window {
    WindowDescription description;  // as the window list gives it
    bool shareable = true;          // also among the shareable content's windows
    bool owningApplication = true;  // the shareable window names its application (ownerName)
  };
  // The window list, frontmost first; nullopt: the list cannot be read.
  std::optional<std::vector<Window>> windows = std::vector<Window>{};
  std::vector<ShareableDisplay> displays;
  float pointPixelScale = 1;
  bool screenshotsSupported = true;
  std::optional<std::string> contentError;  // shareableContent() fails with this text
  std::optional<std::string> captureError;  // captureImage() fails with this text
  // The captured image's own size; when absent, the size the configuration asks for.
  std::optional<std::pair<uint32_t, uint32_t>> capturedSize;
  bool pngNoData = false;  // the encoder yields no data
  // Bundle identifiers of running applications by pid, for the simulated running applications.
  std::map<int32_t, std::string> bundleIds;

  // The last captures the stand-ins were asked for (at most kKeptCaptures), for tests to read.
  static constexpr size_t kKeptCaptures = 16;
  std::vector<std::pair<ContentFilter, CaptureConfiguration>> captures;
};

// The script from its JSON form (the "windows" section of pendrel_sim's script file):
//   {"list": [window...] or null (unreadable), "displays": [{"id":1,"frame":[x,y,w,h]}...],
//    "pointPixelScale": 2, "screenshotsSupported": false, "contentError": "text",
//    "captureError": "text", "capturedSize": [w,h], "pngNoData": true,
//    "bundleIds": {"<pid>": "identifier"}}
// with each window {"id":N, "layer":0, "pid":N or "self", "title":"T", "owner":"App",
//                   "bounds":[x,y,w,h], "shareable":false, "owningApplication":false}
// where an absent member is absent in the window's description too. Throws
// nlohmann::json::exception on a member of the wrong type.
WindowScript windowScriptFromJson(const nlohmann::json& section);

// The "windows" section of the JSON file named by $PENDREL_SIM_SCRIPT; the default script (no
// windows, no displays) when the variable is unset or the file has no such section. Throws
// std::runtime_error naming the file when it cannot be read or parsed.
WindowScript windowScriptFromEnvironment();

class SimulatedWindowList final : public WindowList {
 public:
  explicit SimulatedWindowList(std::shared_ptr<WindowScript> script) : script_(std::move(script)) {}
  std::optional<std::vector<WindowDescription>> onScreenWindows() override;

 private:
  std::shared_ptr<WindowScript> script_;
};

// Images are filled with one colour per window id (display captures with grey), at the size the
// configuration asks for unless capturedSize says otherwise.
class SimulatedScreenCapture final : public ScreenCapture {
 public:
  explicit SimulatedScreenCapture(std::shared_ptr<WindowScript> script)
      : script_(std::move(script)) {}
  bool screenshotsSupported() override;
  sidecar::Result<ShareableContent> shareableContent(bool excludingDesktopWindows,
                                                     bool onScreenWindowsOnly) override;
  ContentFilter windowFilter(const ShareableWindow& window) override;
  ContentFilter displayFilter(const ShareableDisplay& display) override;
  sidecar::Result<Image> captureImage(const ContentFilter& filter,
                                      const CaptureConfiguration& configuration) override;

 private:
  std::shared_ptr<WindowScript> script_;
};

// libpng's encoder, or no data when the script says so.
class SimulatedPngEncoder final : public PngEncoder {
 public:
  explicit SimulatedPngEncoder(std::shared_ptr<WindowScript> script) : script_(std::move(script)) {}
  std::vector<uint8_t> pngRepresentation(const Image& image) override;
  std::unique_ptr<PngWriter> pngWriter() override;

 private:
  std::shared_ptr<WindowScript> script_;
};

}  // namespace pendrel
