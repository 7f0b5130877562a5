/*
 * Builds a WindowScript from the "windows" JSON section and answers the window list, screen
 * capture and PNG encoder interfaces from it. All three classes read the same shared WindowScript
 * on every call, so a test that edits it between calls changes the next answer. captureImage also
 * writes to it by appending each request to captures. Shareable content keeps the listed windows
 * that are marked shareable and have an id. Captured images are solid colours whose size comes
 * from capturedSize or the configuration, capped at kMaxSide per side.
 */
#include "platform/simulated/SimulatedWindows.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/png/LibPngEncoder.h"

namespace pendrel {

namespace {

using nlohmann::json;

// Larger requests are cut to this many pixels per side, so a script cannot exhaust memory.
constexpr int64_t kMaxSide = 8192;

// The array must hold at least four numbers, read as x, y, width and height; at() throws json
// out_of_range otherwise.
Rect rectFrom(const json& v) {
  return Rect{v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>(),
              v.at(3).get<double>()};
}

// Absent and null both give nullopt, so a member written as null reads as not given.
template <class T>
std::optional<T> optionalMember(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

WindowScript::Window windowFrom(const json& w) {
  WindowScript::Window window;
  WindowDescription& d = window.description;
  d.number = optionalMember<uint32_t>(w, "id");
  d.layer = optionalMember<int64_t>(w, "layer");
  if (auto pid = w.find("pid"); pid != w.end() && !pid->is_null()) {
    // "self" gives this process's own pid; any other string makes get<int32_t> throw.
    d.ownerPid = pid->is_string() && *pid == "self" ? int32_t(getpid()) : pid->get<int32_t>();
  }
  d.name = optionalMember<std::string>(w, "title");
  d.ownerName = optionalMember<std::string>(w, "owner");
  if (auto bounds = w.find("bounds"); bounds != w.end() && !bounds->is_null())
    d.bounds = rectFrom(*bounds);
  window.shareable = w.value("shareable", true);
  window.owningApplication = w.value("owningApplication", true);
  return window;
}

}  // namespace

WindowScript windowScriptFromJson(const json& section) {
  WindowScript script;
  // An absent "list" keeps the default empty list, while null makes it nullopt, which reads as an
  // unreadable list.
  if (auto list = section.find("list"); list != section.end()) {
    if (list->is_null()) {
      script.windows.reset();
    } else {
      // The default vector is present, so push_back through the optional has a vector to append
      // to.
      for (const json& w : *list) script.windows->push_back(windowFrom(w));
    }
  }
  if (auto displays = section.find("displays"); displays != section.end()) {
    for (const json& d : *displays)
      script.displays.push_back({d.at("id").get<uint32_t>(), rectFrom(d.at("frame"))});
  }
  script.pointPixelScale = section.value("pointPixelScale", 1.0f);
  script.screenshotsSupported = section.value("screenshotsSupported", true);
  script.contentError = optionalMember<std::string>(section, "contentError");
  script.captureError = optionalMember<std::string>(section, "captureError");
  if (auto size = section.find("capturedSize"); size != section.end() && !size->is_null())
    script.capturedSize = {size->at(0).get<uint32_t>(), size->at(1).get<uint32_t>()};
  script.pngNoData = section.value("pngNoData", false);
  if (auto bundleIds = section.find("bundleIds"); bundleIds != section.end()) {
    // Object keys are pid text: "500" is stored under 500.
    for (const auto& [pid, id] : bundleIds->items())
      script.bundleIds[std::stoi(pid)] = id.get<std::string>();
  }
  return script;
}

WindowScript windowScriptFromEnvironment() {
  const char* path = std::getenv("PENDREL_SIM_SCRIPT");
  // The default script has an empty window list, which is still readable, and no displays.
  if (path == nullptr || *path == '\0') return WindowScript{};
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("simulated script ") + path + ": cannot be read");
  try {
    json script = json::parse(in);
    auto section = script.find("windows");
    return section == script.end() ? WindowScript{} : windowScriptFromJson(*section);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("simulated script ") + path + ": " + e.what());
  }
}

std::optional<std::vector<WindowDescription>> SimulatedWindowList::onScreenWindows() {
  // nullopt is passed on so the caller sees an unreadable list.
  if (!script_->windows) return std::nullopt;
  std::vector<WindowDescription> list;
  for (const WindowScript::Window& w : *script_->windows) list.push_back(w.description);
  return list;
}

bool SimulatedScreenCapture::screenshotsSupported() {
  return script_->screenshotsSupported;
}

sidecar::Result<ShareableContent> SimulatedScreenCapture::shareableContent(bool, bool) {
  if (script_->contentError)
    return sidecar::Result<ShareableContent>::Error(*script_->contentError);
  ShareableContent content;
  content.displays = script_->displays;
  for (const WindowScript::Window& w :
       script_->windows.value_or(std::vector<WindowScript::Window>{})) {
    const WindowDescription& d = w.description;
    // Windows marked not shareable, and windows without an id, are left out of the shareable
    // windows.
    if (!w.shareable || !d.number) continue;
    ShareableWindow s;
    s.windowId = *d.number;
    // A window without bounds gets a zero rect.
    s.frame = d.bounds.value_or(Rect{});
    s.title = d.name;
    if (w.owningApplication) s.owningApplication = OwningApplication{d.ownerName.value_or("")};
    content.windows.push_back(std::move(s));
  }
  return content;
}

ContentFilter SimulatedScreenCapture::windowFilter(const ShareableWindow& window) {
  // A window filter's content rect starts at 0,0 with the window's size, whereas a display filter
  // keeps the display frame in screen coordinates.
  return ContentFilter{ContentFilter::Kind::window, window.windowId,
                       Rect{0, 0, window.frame.width, window.frame.height},
                       script_->pointPixelScale};
}

ContentFilter SimulatedScreenCapture::displayFilter(const ShareableDisplay& display) {
  return ContentFilter{ContentFilter::Kind::display, display.displayId, display.frame,
                       script_->pointPixelScale};
}

sidecar::Result<Image> SimulatedScreenCapture::captureImage(const ContentFilter& filter,
                                                            const CaptureConfiguration& config) {
  // Keeps only the newest kKeptCaptures requests by dropping the oldest. The request is recorded
  // before the error check, so failing captures are recorded too.
  if (script_->captures.size() == WindowScript::kKeptCaptures)
    script_->captures.erase(script_->captures.begin());
  script_->captures.emplace_back(filter, config);
  if (script_->captureError) return sidecar::Result<Image>::Error(*script_->captureError);
  Image image;
  if (script_->capturedSize) {
    image.width = script_->capturedSize->first;
    image.height = script_->capturedSize->second;
  } else {
    // A negative requested size becomes 0, and anything larger than 8192 becomes 8192.
    image.width = uint32_t(std::clamp<int64_t>(config.width, 0, kMaxSide));
    image.height = uint32_t(std::clamp<int64_t>(config.height, 0, kMaxSide));
  }
  // capturedSize is not clamped above, so this caps it as well: 10000x10 becomes 8192x10.
  image.width = std::min<uint32_t>(image.width, kMaxSide);
  image.height = std::min<uint32_t>(image.height, kMaxSide);
  uint8_t r = 0x80, g = 0x80, b = 0x80;
  if (filter.kind == ContentFilter::Kind::window) {
    // uint8_t keeps the low byte of each product, so window id 3 gives 201, 137 and 79.
    r = uint8_t(filter.id * 67);
    g = uint8_t(filter.id * 131);
    b = uint8_t(filter.id * 197);
  }
  // A width or height of 0 gives an empty rgb buffer, and the fill loop does not run.
  image.rgb.resize(size_t(image.width) * image.height * 3);
  for (size_t i = 0; i < image.rgb.size(); i += 3) {
    image.rgb[i] = r;
    image.rgb[i + 1] = g;
    image.rgb[i + 2] = b;
  }
  return image;
}

std::vector<uint8_t> SimulatedPngEncoder::pngRepresentation(const Image& image) {
  // Otherwise a new LibPngEncoder encodes each image.
  if (script_->pngNoData) return {};
  return LibPngEncoder().pngRepresentation(image);
}

namespace {

// libpng's writer whose file comes out empty.
class NoDataPngWriter final : public PngWriter {
 public:
  // begin and addRows forward to libpng's writer and return what it returns; only finish drops the
  // result.
  explicit NoDataPngWriter(std::unique_ptr<PngWriter> inner) : inner_(std::move(inner)) {}
  bool begin(uint32_t width, uint32_t height) override { return inner_->begin(width, height); }
  bool addRows(const uint8_t* rgb, uint32_t rows) override { return inner_->addRows(rgb, rows); }
  std::vector<uint8_t> finish() override { return {}; }
  uint32_t width() const override { return inner_->width(); }
  uint32_t height() const override { return inner_->height(); }

 private:
  std::unique_ptr<PngWriter> inner_;
};

}  // namespace

std::unique_ptr<PngWriter> SimulatedPngEncoder::pngWriter() {
  std::unique_ptr<PngWriter> writer = LibPngEncoder().pngWriter();
  // The wrapping is decided when the writer is made, so changing pngNoData afterwards does not
  // affect a writer already returned.
  if (script_->pngNoData) return std::make_unique<NoDataPngWriter>(std::move(writer));
  return writer;
}

}  // namespace pendrel
