// The application windows the X server shows, read from the window manager's client lists.
//
// Order: the EWMH stacking list (_NET_CLIENT_LIST_STACKING, bottom to top) reversed, so the
// frontmost window comes first. Without an EWMH window manager: the root window's children in
// stacking order, reversed, each resolved to its client window (the descendant carrying WM_STATE,
// else the child itself). _NET_ACTIVE_WINDOW is focus, not stacking, and is not used.
//
// Every function here runs inside XConnection::use() on a live session. A window that vanishes
// while it is being read is left out; no X error escapes as anything but a missing value.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Windows.h"
#include "platform/x11/XConnection.h"

namespace pendrel::x11 {

// Layers of windows that are not ordinary application windows. Only "0 or not" matters to the
// recorder; the values roughly follow the desktop's ordering of window kinds.
inline constexpr int64_t kLayerNormal = 0;
inline constexpr int64_t kLayerBelow = -1;    // _NET_WM_STATE_BELOW
inline constexpr int64_t kLayerFloating = 3;  // _NET_WM_STATE_ABOVE, toolbars, utilities, splashes
inline constexpr int64_t kLayerDock = 20;     // docks and panels
inline constexpr int64_t kLayerPopup = 101;   // menus, tooltips, notifications, override-redirect

struct XClient {
  xcb_window_t window = XCB_WINDOW_NONE;  // the client window (its id is the window number)
  xcb_window_t frame = XCB_WINDOW_NONE;   // the root's child holding it: the window manager's
                                          // frame, or the client itself without one
  Rect frameRect;                         // the frame's outer rectangle in root coordinates
  bool onScreen = false;                  // viewable and not _NET_WM_STATE_HIDDEN
  bool desktop = false;                   // _NET_WM_WINDOW_TYPE_DESKTOP
  int64_t layer = kLayerNormal;
  std::optional<int32_t> pid;            // X-Resource client pid, else _NET_WM_PID
  std::optional<std::string> name;       // _NET_WM_NAME (any type), else WM_NAME
  std::optional<std::string> ownerName;  // WM_CLASS class part, else /proc/<pid>/comm
};

// Every client window, on screen or not, frontmost first. nullopt when the root's lists cannot be
// read.
std::optional<std::vector<XClient>> readClients(XSession& s);

// The frame (root child) holding window and its outer rectangle now. nullopt when the window no
// longer exists.
struct XFrame {
  xcb_window_t frame = XCB_WINDOW_NONE;
  Rect rect;
  bool viewable = false;
};
std::optional<XFrame> frameOf(XSession& s, xcb_window_t window);

// Pure helpers for the property values, exposed for tests.

// A text property's value as UTF-8: taken as it is when it is valid UTF-8, else as Latin-1 (the
// STRING encoding), cut at the first NUL.
std::string propertyText(const char* bytes, size_t length);
// The class part of a WM_CLASS value ("instance\0class\0"); nullopt when it has none.
std::optional<std::string> wmClassClass(const char* bytes, size_t length);

}  // namespace pendrel::x11
