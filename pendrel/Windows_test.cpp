/*
 * Tests listWindows, frontmostWindow, takeScreenshot and base64Encode against a simulated window
 * list, screen capture and PNG encoder that all read one shared WindowScript. Each test fills the
 * script with windows, displays, scale, injected errors or sizes, calls the function and checks
 * the JSON it returns. Screenshot tests also inspect the (filter, configuration) pairs the
 * simulated capture records in script->captures. pngSize decodes the returned base64 and reads the
 * width and height from the PNG header, so the reported size can be checked against the encoded
 * image.
 */
#include "Windows.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "Recorder.h"
#include "platform/simulated/SimulatedWindows.h"

namespace pendrel {
namespace {

using nlohmann::json;

// Passed as ownPid: windows with this pid are left out by both listWindows and frontmostWindow.
constexpr int32_t kOwnPid = 4242;

// Builds a layer-0 window whose default 100 x 80 bounds pass the 8-point minimum, so each case
// only changes what it tests.
WindowScript::Window window(uint32_t id, std::optional<int32_t> pid, std::string title,
                            std::string owner, Rect bounds = {0, 0, 100, 80}) {
  WindowScript::Window w;
  w.description.number = id;
  w.description.layer = 0;
  w.description.ownerPid = pid;
  w.description.name = std::move(title);
  w.description.ownerName = std::move(owner);
  w.description.bounds = bounds;
  return w;
}

// All three simulated backends share one script, so a change made through f.script is seen by the
// list, the capture and the encoder alike.
struct Fixture {
  std::shared_ptr<WindowScript> script = std::make_shared<WindowScript>();
  SimulatedWindowList list{script};
  SimulatedScreenCapture capture{script};
  SimulatedPngEncoder encoder{script};

  // Always passes kOwnPid, matching the pids used in the window scripts.
  json shot(bool fullScreen) { return takeScreenshot(list, capture, encoder, fullScreen, kOwnPid); }
  // The error text a screenshot fails with, or "" when it succeeds.
  std::string shotError(bool fullScreen) {
    try {
      shot(fullScreen);
      return "";
    } catch (const std::exception& e) {
      // Returns what() of the RecorderError or std::runtime_error, so cases compare the
      // user-facing text.
      return e.what();
    }
  }
};

TEST(ListWindows, KeepsTitledLayerZeroWindowsOfOtherProcessesInOrder) {
  Fixture f;
  auto& ws = *f.script->windows;
  ws.push_back(window(1, 10, "Front", "Editor"));
  ws.push_back(window(2, kOwnPid, "Mine", "pendrel"));  // the recorder's own window
  ws.push_back(window(3, 10, "", "Editor"));            // untitled
  ws.push_back(window(4, 11, "Menu", "Bar"));
  // Layer 25 is skipped.
  ws.back().description.layer = 25;
  ws.push_back(window(5, 12, "No layer", "X"));
  // An absent layer does not compare equal to 0, so this window is skipped as well.
  ws.back().description.layer.reset();
  // With no pid the entry reports -1, and with no owner name appName is "".
  ws.push_back(window(6, std::nullopt, "Orphan", ""));
  ws.back().description.ownerName.reset();
  ws.push_back(window(7, 10, "Second", "Editor"));
  ws.push_back(window(8, 13, "Other", "Player"));
  // An absent name counts as empty, so this window is dropped like an untitled one.
  ws.back().description.name.reset();

  std::map<int32_t, int> lookups;
  // Counts lookups per pid. Pids 11, 12 and 13 and kOwnPid never appear, because their windows are
  // filtered out before any lookup.
  auto bundleId = [&](int32_t pid) {
    ++lookups[pid];
    return pid == 10 ? std::string("editor") : std::string();
  };
  json got = listWindows(f.list, bundleId, kOwnPid);
  json want = {
      {"windows",
       {{{"pid", 10}, {"appName", "Editor"}, {"title", "Front"}, {"bundleId", "editor"}},
        {{"pid", -1}, {"appName", ""}, {"title", "Orphan"}, {"bundleId", ""}},
        {{"pid", 10}, {"appName", "Editor"}, {"title", "Second"}, {"bundleId", "editor"}}}}};
  EXPECT_EQ(got, want);
  // One lookup per process and call, an empty answer cached as well.
  EXPECT_EQ(lookups, (std::map<int32_t, int>{{10, 1}, {-1, 1}}));
}

TEST(ListWindows, UnreadableListGivesNoWindows) {
  Fixture f;
  // Resetting windows makes the simulated list unreadable.
  f.script->windows.reset();
  EXPECT_EQ(listWindows(
                f.list, [](int32_t) { return std::string(); }, kOwnPid),
            json({{"windows", json::array()}}));
}

TEST(FrontmostWindow, Rules) {
  struct Case {
    const char* name;
    std::vector<WindowScript::Window> windows;
    uint32_t id;
    std::string owner;
  };
  auto layered = [](WindowScript::Window w, int64_t layer) {
    w.description.layer = layer;
    return w;
  };
  auto noBounds = [](WindowScript::Window w) {
    w.description.bounds.reset();
    return w;
  };
  auto noNumber = [](WindowScript::Window w) {
    w.description.number.reset();
    return w;
  };
  // Unlike listWindows, the frontmost rule ignores the title. "magnitudes" passes because the
  // negative sides are compared by absolute value. "no number gives 0" keeps the owner name but an
  // id of 0, which takeScreenshot treats as no window.
  std::vector<Case> cases = {
      {"first of list", {window(1, 10, "A", "Ed"), window(2, 11, "B", "Pl")}, 1, "Ed"},
      {"no windows", {}, 0, "Screen"},
      {"other layer skipped",
       {layered(window(1, 10, "A", "Ed"), 3), window(2, 11, "B", "Pl")},
       2,
       "Pl"},
      {"own pid skipped", {window(1, kOwnPid, "A", "me"), window(2, 11, "B", "Pl")}, 2, "Pl"},
      {"pid-less passes", {window(1, std::nullopt, "A", "Ed")}, 1, "Ed"},
      {"host skipped", {window(1, 10, "A", "Tirvo"), window(2, 11, "B", "Pl")}, 2, "Pl"},
      {"runtime skipped", {window(1, 10, "A", "Electron"), window(2, 11, "B", "Pl")}, 2, "Pl"},
      {"names compared exactly", {window(1, 10, "A", "electron")}, 1, "electron"},
      {"7 wide skipped",
       {window(1, 10, "A", "Ed", {0, 0, 7, 100}), window(2, 11, "B", "Pl")},
       2,
       "Pl"},
      {"7 high skipped",
       {window(1, 10, "A", "Ed", {0, 0, 100, 7}), window(2, 11, "B", "Pl")},
       2,
       "Pl"},
      {"8 x 8 taken", {window(1, 10, "A", "Ed", {5, 5, 8, 8})}, 1, "Ed"},
      {"magnitudes", {window(1, 10, "A", "Ed", {50, 50, -8, -9})}, 1, "Ed"},
      {"no bounds skipped",
       {noBounds(window(1, 10, "A", "Ed")), window(2, 11, "B", "Pl")},
       2,
       "Pl"},
      {"untitled eligible", {window(1, 10, "", "Ed")}, 1, "Ed"},
      {"empty owner is Screen", {window(1, 10, "A", "")}, 1, "Screen"},
      {"no number gives 0", {noNumber(window(1, 10, "A", "Ed"))}, 0, "Ed"},
      {"none passes", {window(1, 10, "A", "Tirvo")}, 0, "Screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so no window leaks between cases.
    Fixture f;
    *f.script->windows = c.windows;
    FrontmostWindow got = frontmostWindow(f.list, kOwnPid);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.ownerName, c.owner);
  }
  // An unreadable list gives the default result: id 0 and owner "Screen".
  Fixture unreadable;
  unreadable.script->windows.reset();
  FrontmostWindow got = frontmostWindow(unreadable.list, kOwnPid);
  EXPECT_EQ(got.id, 0u);
  EXPECT_EQ(got.ownerName, "Screen");
}

// The width and height in a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& base64) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int count = 0;
  // Each character adds 6 bits. A byte is emitted whenever 8 or more bits are pending, so four
  // characters give three bytes, and decoding stops at the first '='.
  for (char ch : base64) {
    if (ch == '=') break;
    bits = bits << 6 | uint32_t(kAlphabet.find(ch));
    if ((count += 6) >= 8) bytes.push_back(uint8_t(bits >> (count -= 8)));
  }
  // A PNG starts with an 8-byte signature whose bytes 1 to 3 are "PNG". The IHDR chunk's length
  // and type follow, then its big-endian width at offset 16 and height at offset 20, so 24 bytes
  // are needed.
  EXPECT_GE(bytes.size(), 24u);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
  auto be32 = [&](size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
           uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  return {be32(16), be32(20)};
}

TEST(Screenshot, WindowModeNamesTheWindowAndReportsTheImageSize) {
  Fixture f;
  f.script->windows->push_back(window(7, 10, "Doc", "Editor", {0, 0, 800, 600}));
  f.script->displays = {{1, {0, 0, 1440, 900}}};
  // With 800 x 600 points at scale 2, the requested size is 1600 x 1200 pixels.
  f.script->pointPixelScale = 2;

  json r = f.shot(false);
  EXPECT_EQ(r["appName"], "Editor");
  EXPECT_EQ(r["windowTitle"], "Doc");
  EXPECT_EQ(r["width"], 1600);
  EXPECT_EQ(r["height"], 1200);
  EXPECT_EQ(pngSize(r["pngBase64"]), std::make_pair(1600u, 1200u));
  ASSERT_EQ(f.script->captures.size(), 1u);
  const auto& [filter, config] = f.script->captures[0];
  EXPECT_EQ(filter.kind, ContentFilter::Kind::window);
  EXPECT_EQ(filter.id, 7u);
  EXPECT_EQ(config.width, 1600);
  EXPECT_EQ(config.height, 1200);
  EXPECT_FALSE(config.showsCursor);

  // The configuration is a request only: the reply tells what the image has.
  f.script->capturedSize = {{1598, 1190}};
  // The reply and the PNG follow the captured size, not the 1600 x 1200 that was requested.
  r = f.shot(false);
  EXPECT_EQ(r["width"], 1598);
  EXPECT_EQ(r["height"], 1190);
  EXPECT_EQ(pngSize(r["pngBase64"]), std::make_pair(1598u, 1190u));
}

TEST(Screenshot, RequestedPixelsRoundHalvesAwayFromZero) {
  Fixture f;
  // No display is set: window mode does not need one.
  f.script->windows->push_back(window(7, 10, "Doc", "Editor", {0, 0, 10.25, 20.75}));
  f.script->pointPixelScale = 2;  // 20.5 and 41.5 pixels
  f.shot(false);
  EXPECT_EQ(f.script->captures.at(0).second.width, 21);
  EXPECT_EQ(f.script->captures.at(0).second.height, 42);
}

TEST(Screenshot, AppNameWithoutOwningApplication) {
  struct Case {
    const char* name;
    std::string owner;
    std::string appName;
  };
  for (const Case& c :
       std::vector<Case>{{"owner name", "Editor", "Editor"}, {"empty owner", "", "Screen"}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.script->windows->push_back(window(7, std::nullopt, "", c.owner));
    // Without an owning application the name comes from the frontmost window's owner, which is
    // "Screen" when that owner is empty.
    f.script->windows->back().owningApplication = false;
    json r = f.shot(false);
    EXPECT_EQ(r["appName"], c.appName);
    EXPECT_EQ(r["windowTitle"], "");
  }
}

TEST(Screenshot, FullScreenChoosesTheDisplayOfTheWindowCentre) {
  struct Case {
    const char* name;
    std::optional<Rect> window;  // the frontmost window's bounds; none: no window
    uint32_t display;
  };
  std::vector<Case> cases = {
      {"no window: first display", std::nullopt, 1},
      {"centre on the right", Rect{700, 100, 200, 100}, 2},
      {"centre on the left", Rect{500, 100, 200, 100}, 1},
      {"centre on the shared edge belongs to the right", Rect{540, 0, 200, 100}, 2},
      {"centre off every display: first", Rect{2000, 2000, 100, 100}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Display 1 spans x 0 to 640 and display 2 spans x 640 to 1280. Centres: 800 falls on display
    // 2, 600 on display 1, 640 on display 2 (so display 1's frame does not hold its right edge),
    // and 2050 on neither, which falls back to display 1.
    f.script->displays = {{1, {0, 0, 640, 800}}, {2, {640, 0, 640, 800}}};
    if (c.window) f.script->windows->push_back(window(7, 10, "Doc", "Editor", *c.window));
    json r = f.shot(true);
    EXPECT_EQ(r["appName"], "Screen");
    EXPECT_EQ(r["windowTitle"], "");
    EXPECT_EQ(r["width"], 640);
    EXPECT_EQ(r["height"], 800);
    ASSERT_EQ(f.script->captures.size(), 1u);
    EXPECT_EQ(f.script->captures[0].first.kind, ContentFilter::Kind::display);
    EXPECT_EQ(f.script->captures[0].first.id, c.display);
  }
}

TEST(Screenshot, Failures) {
  struct Case {
    const char* name;
    std::function<void(WindowScript&)> setUp;
    bool fullScreen;
    std::string error;
  };
  auto oneWindow = [](WindowScript& s) {
    s.windows->push_back(window(7, 10, "Doc", "Editor"));
    s.displays = {{1, {0, 0, 640, 800}}};
  };
  // The first case sets a content error that would change the message, so it shows that the
  // missing window is detected before the content query. "window not shareable" passes the
  // frontmost rules but is absent from the shareable content. "no display" runs full-screen with
  // no windows and no displays.
  std::vector<Case> cases = {
      {"no window, before any content query",
       [](WindowScript& s) { s.contentError = "content must not be read"; }, false,
       "no capturable window found"},
      {"only host windows",
       [](WindowScript& s) { s.windows->push_back(window(7, 10, "T", "Tirvo")); }, false,
       "no capturable window found"},
      {"window not shareable",
       [&](WindowScript& s) {
         oneWindow(s);
         s.windows->back().shareable = false;
       },
       false, "no capturable window found"},
      {"unreadable list, window mode", [](WindowScript& s) { s.windows.reset(); }, false,
       "no capturable window found"},
      {"no display", [](WindowScript&) {}, true, "no display available to capture system audio"},
      {"content query fails",
       [&](WindowScript& s) {
         oneWindow(s);
         s.contentError = "screen recording not permitted";
       },
       false, "screen recording not permitted"},
      {"capture fails",
       [&](WindowScript& s) {
         oneWindow(s);
         s.captureError = "capture window 0x7: the window no longer exists";
       },
       true, "capture window 0x7: the window no longer exists"},
      {"encoder gives nothing",
       [&](WindowScript& s) {
         oneWindow(s);
         s.pngNoData = true;
       },
       false, "failed to encode screenshot PNG"},
      {"empty image",
       [&](WindowScript& s) {
         oneWindow(s);
         s.capturedSize = {{0, 0}};
       },
       false, "failed to encode screenshot PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setUp(*f.script);
    // Each case compares the exact text of the error.
    EXPECT_EQ(f.shotError(c.fullScreen), c.error);
  }
}

TEST(Screenshot, UnreadableListInFullScreenCapturesTheFirstDisplay) {
  Fixture f;
  // In full-screen mode an id of 0 is allowed: there is no matching window, so the first display
  // is taken.
  f.script->windows.reset();
  f.script->displays = {{1, {0, 0, 640, 800}}, {2, {640, 0, 640, 800}}};
  json r = f.shot(true);
  EXPECT_EQ(r["appName"], "Screen");
  EXPECT_EQ(f.script->captures.at(0).first.id, 1u);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  };
  // The last case produces "+/+/", covering the alphabet's final two characters.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xfb\xff\xbf", "+/+/"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64Encode(std::vector<uint8_t>(c.in.begin(), c.in.end())), c.out);
  }
}

}  // namespace
}  // namespace pendrel
