/*
 * Builds the list of X client windows in two passes. First an ordered list of window ids comes
 * from the EWMH stacking property or, failing that, from walking the root's children. Then every
 * per-window request is sent for all windows before any reply is read, so the server answers them
 * as one pipelined batch. Each window's replies become an XClient: type and state atoms give the
 * layer and visibility, X-Resource or _NET_WM_PID gives the pid, the name and class properties
 * give the texts, and a climb of the window tree gives the frame. All functions share the
 * XSession's connection, interned atoms and extension flags, and any failed reply becomes a
 * missing value.
 */
#include "platform/x11/XClients.h"

#include <xcb/res.h>

#include <algorithm>
#include <fstream>
#include <string_view>

namespace pendrel::x11 {

namespace {

using PropertyReply = XReply<xcb_get_property_reply_t>;

// Enough for any window list or title; longer values are cut.
constexpr uint32_t kMaxPropertyLongs = 1 << 20;

// Delete is 0, so reading never removes the property; the length counts 32-bit units, so up to 4
// MiB is asked for and anything beyond is left unread.
xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window,
                                          xcb_atom_t property, xcb_atom_t type) {
  return xcb_get_property(c, 0, window, property, type, 0, kMaxPropertyLongs);
}

// The reply, or nullptr when the request failed (the window is gone, among others).
PropertyReply propertyReply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  PropertyReply reply(xcb_get_property_reply(c, cookie, &error));
  // XError takes ownership of the error, so it is freed whichever way the function returns, and a
  // reply that came with an error is dropped.
  XError owned(error);
  return error ? nullptr : std::move(reply);
}

bool exists(const PropertyReply& r) {
  // A missing property comes back as a reply of type None rather than as an error, so both cases
  // count as absent.
  return r && r->type != XCB_ATOM_NONE;
}

template <class T>
std::vector<T> values32(const PropertyReply& r) {
  // A value of another format would be misread as 32-bit items, so it gives an empty list.
  if (!exists(r) || r->format != 32) return {};
  const T* p = static_cast<const T*>(xcb_get_property_value(r.get()));
  // The value length is in bytes, so dividing by 4 gives the item count: 12 bytes hold three
  // window ids.
  int count = xcb_get_property_value_length(r.get()) / 4;
  return std::vector<T>(p, p + count);
}

std::optional<std::string> textOf(const PropertyReply& r) {
  // Only 8-bit values count as text; a 32-bit value under a name property gives no name.
  if (!exists(r) || r->format != 8) return std::nullopt;
  return propertyText(static_cast<const char*>(xcb_get_property_value(r.get())),
                      xcb_get_property_value_length(r.get()));
}

// Rejects truncated sequences, stray continuation bytes, overlong forms, surrogates and code
// points above U+10FFFF, so propertyText can treat any rejected value as Latin-1.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of continuation bytes; a continuation byte used as a lead, or
    // a byte of 0xF8 or above, maps to 4, which is rejected.
    size_t more = b < 0x80             ? 0
                  : (b & 0xe0) == 0xc0 ? 1
                  : (b & 0xf0) == 0xe0 ? 2
                  : (b & 0xf8) == 0xf0 ? 3
                                       : 4;
    // A multi-byte sequence must end before the string does: a two-byte lead at i = 4 of a 5-byte
    // string gives 5 >= 5 and fails, while the (more == 0) term keeps an ASCII byte from ever
    // failing this test.
    if (more == 4 || i + more >= s.size() + (more == 0)) return false;
    // The lead keeps only its payload bits: 5 for a two-byte lead, 4 for three, 3 for four.
    uint32_t cp = more == 0 ? b : b & (0x3f >> more);
    for (size_t k = 1; k <= more; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Smallest code point each length may encode: C0 80 decodes to 0, which is below 0x80, so it
    // is rejected as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// Reads the kernel's short command name of the process; a missing, unreadable or empty entry
// yields nullopt.
std::optional<std::string> procComm(int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

// Which kind of window the first known _NET_WM_WINDOW_TYPE names (unknown atoms are skipped, as
// the EWMH asks); nullopt when it names none.
enum class WindowKind { normal, desktop, dock, floating, popup };

// A dialog counts as a normal window, and the loop returns on the first atom it knows, so the
// list's order decides when several types are set.
std::optional<WindowKind> kindOf(const xcb_ewmh_connection_t& e,
                                 const std::vector<xcb_atom_t>& types) {
  for (xcb_atom_t t : types) {
    if (t == e._NET_WM_WINDOW_TYPE_NORMAL || t == e._NET_WM_WINDOW_TYPE_DIALOG)
      return WindowKind::normal;
    if (t == e._NET_WM_WINDOW_TYPE_DESKTOP) return WindowKind::desktop;
    if (t == e._NET_WM_WINDOW_TYPE_DOCK) return WindowKind::dock;
    if (t == e._NET_WM_WINDOW_TYPE_TOOLBAR || t == e._NET_WM_WINDOW_TYPE_UTILITY ||
        t == e._NET_WM_WINDOW_TYPE_SPLASH)
      return WindowKind::floating;
    if (t == e._NET_WM_WINDOW_TYPE_MENU || t == e._NET_WM_WINDOW_TYPE_DROPDOWN_MENU ||
        t == e._NET_WM_WINDOW_TYPE_POPUP_MENU || t == e._NET_WM_WINDOW_TYPE_TOOLTIP ||
        t == e._NET_WM_WINDOW_TYPE_NOTIFICATION || t == e._NET_WM_WINDOW_TYPE_COMBO ||
        t == e._NET_WM_WINDOW_TYPE_DND)
      return WindowKind::popup;
  }
  return std::nullopt;
}

// An explicit non-normal type wins over every state; for normal or untyped windows
// override-redirect comes before ABOVE and ABOVE before BELOW, so a window with both ABOVE and
// BELOW gets the floating layer.
int64_t layerOf(WindowKind kind, bool above, bool below, bool overrideRedirect) {
  switch (kind) {
    case WindowKind::desktop:
      return kLayerBelow;
    case WindowKind::dock:
      return kLayerDock;
    case WindowKind::floating:
      return kLayerFloating;
    case WindowKind::popup:
      return kLayerPopup;
    case WindowKind::normal:
      break;
  }
  if (overrideRedirect) return kLayerPopup;
  if (above) return kLayerFloating;
  if (below) return kLayerBelow;
  return kLayerNormal;
}

// Takes the first entry that carries a local pid in the positive int32 range; any failure gives
// nullopt, so readClient falls back to _NET_WM_PID.
std::optional<int32_t> resPid(xcb_connection_t* c, xcb_res_query_client_ids_cookie_t cookie) {
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, &error));
  XError owned(error);
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    // Only entries answering the pid mask hold a pid.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid > 0 && pid <= INT32_MAX) return static_cast<int32_t>(pid);
  }
  return std::nullopt;
}

XReply<xcb_query_tree_reply_t> queryTree(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), &error));
  XError owned(error);
  return error ? nullptr : std::move(tree);
}

XReply<xcb_get_window_attributes_reply_t> attributesOf(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &error));
  XError owned(error);
  return error ? nullptr : std::move(attrs);
}

// Without an EWMH window manager: the client inside a root child is the first descendant (breadth
// first, a few levels deep) carrying WM_STATE; the child itself when none does.
xcb_window_t clientInside(XSession& s, xcb_window_t child) {
  // Depth 0 is the child itself, so up to three levels below it are searched.
  constexpr int kDepth = 3;
  std::vector<xcb_window_t> level{child};
  for (int depth = 0; depth <= kDepth && !level.empty(); ++depth) {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (xcb_window_t w : level)
      cookies.push_back(xcb_get_property(s.conn, 0, w, s.wmState, XCB_ATOM_ANY, 0, 0));
    for (size_t i = 0; i < level.size(); ++i) {
      if (exists(propertyReply(s.conn, cookies[i]))) {
        // The replies still queued for later windows of this level are discarded so they don't
        // stay pending on the connection.
        for (size_t k = i + 1; k < level.size(); ++k)
          xcb_discard_reply(s.conn, cookies[k].sequence);
        return level[i];
      }
    }
    std::vector<xcb_window_t> next;
    for (xcb_window_t w : level) {
      // A window that vanished between levels is skipped rather than ending the search.
      if (auto tree = queryTree(s.conn, w)) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        next.insert(next.end(), kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    level = std::move(next);
  }
  return child;
}

std::optional<std::vector<xcb_window_t>> stackingFrontFirst(XSession& s) {
  xcb_window_t root = s.screen->root;
  PropertyReply stacking = propertyReply(
      s.conn, requestProperty(s.conn, root, s.ewmh._NET_CLIENT_LIST_STACKING, XCB_ATOM_WINDOW));
  // _NET_CLIENT_LIST_STACKING runs bottom to top, so reversing it puts the frontmost window first;
  // when it exists it is used as it stands and the tree is not walked.
  if (exists(stacking)) {
    std::vector<xcb_window_t> windows = values32<xcb_window_t>(stacking);
    std::reverse(windows.begin(), windows.end());
    return windows;
  }
  auto tree = queryTree(s.conn, root);
  if (!tree) return std::nullopt;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  std::vector<xcb_window_t> windows;
  // QueryTree lists children bottom to top, so walking backwards gives front first; InputOnly
  // windows hold no pixels, and windows whose attributes fail are gone, so both are skipped.
  for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
    auto attrs = attributesOf(s.conn, kids[i]);
    if (!attrs || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    windows.push_back(clientInside(s, kids[i]));
  }
  return windows;
}

// Holds one window's outstanding requests so that all windows' requests can be sent before any
// reply is read.
struct ClientCookies {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_query_tree_cookie_t tree;
  xcb_get_property_cookie_t state, type, netName, wmName, wmClass, netPid;
  // Set only when the session has X-Resource 1.2, and read only when set.
  std::optional<xcb_res_query_client_ids_cookie_t> res;
};

// Sends every request readClient needs without waiting for any reply; each cookie must later be
// read, or its reply stays pending.
ClientCookies requestClient(XSession& s, xcb_window_t w) {
  xcb_connection_t* c = s.conn;
  ClientCookies k;
  k.attributes = xcb_get_window_attributes(c, w);
  k.tree = xcb_query_tree(c, w);
  k.state = requestProperty(c, w, s.ewmh._NET_WM_STATE, XCB_ATOM_ATOM);
  k.type = requestProperty(c, w, s.ewmh._NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM);
  k.netName = requestProperty(c, w, s.ewmh._NET_WM_NAME, XCB_ATOM_ANY);
  k.wmName = requestProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  k.wmClass = requestProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  k.netPid = requestProperty(c, w, s.ewmh._NET_WM_PID, XCB_ATOM_CARDINAL);
  if (s.hasRes) {
    // Asking with the window id and the local-pid mask returns the pid of the process owning that
    // window's client connection, when the server knows it.
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    k.res = xcb_res_query_client_ids(c, 1, &spec);
  }
  return k;
}

// Reads every reply of requestClient (so none is left pending); nullopt when the window is gone.
std::optional<XClient> readClient(XSession& s, xcb_window_t w, const ClientCookies& k) {
  xcb_connection_t* c = s.conn;
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, k.attributes, &error));
  XError attrsError(error);
  error = nullptr;
  XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, k.tree, &error));
  XError treeError(error);
  PropertyReply state = propertyReply(c, k.state);
  PropertyReply type = propertyReply(c, k.type);
  PropertyReply netName = propertyReply(c, k.netName);
  PropertyReply wmName = propertyReply(c, k.wmName);
  PropertyReply wmClass = propertyReply(c, k.wmClass);
  PropertyReply netPid = propertyReply(c, k.netPid);
  // Every reply is collected before the early return below, so a vanished window leaves nothing
  // pending.
  std::optional<int32_t> pid = k.res ? resPid(c, *k.res) : std::nullopt;
  if (!attrs || !tree) return std::nullopt;

  XClient client;
  client.window = w;
  bool hidden = false, above = false, below = false;
  // A missing or wrongly formatted _NET_WM_STATE gives no atoms, so all three flags stay false.
  for (xcb_atom_t a : values32<xcb_atom_t>(state)) {
    hidden |= a == s.ewmh._NET_WM_STATE_HIDDEN;
    above |= a == s.ewmh._NET_WM_STATE_ABOVE;
    below |= a == s.ewmh._NET_WM_STATE_BELOW;
  }
  // A window with no known type is handled as normal.
  WindowKind kind = kindOf(s.ewmh, values32<xcb_atom_t>(type)).value_or(WindowKind::normal);
  client.desktop = kind == WindowKind::desktop;
  client.layer = layerOf(kind, above, below, attrs->override_redirect != 0);
  // A window the window manager has minimized may stay mapped, so the HIDDEN state is checked as
  // well as viewability.
  client.onScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;

  if (!pid) {
    std::vector<uint32_t> pids = values32<uint32_t>(netPid);
    // The first _NET_WM_PID value is used only when X-Resource gave none, and only when it is a
    // positive int32.
    if (!pids.empty() && pids[0] > 0 && pids[0] <= INT32_MAX) pid = static_cast<int32_t>(pids[0]);
  }
  client.pid = pid;
  // _NET_WM_NAME wins whenever it exists, even when it is not 8-bit text, in which case the name
  // is nullopt rather than WM_NAME.
  client.name = exists(netName) ? textOf(netName) : textOf(wmName);
  if (exists(wmClass) && wmClass->format == 8) {
    client.ownerName = wmClassClass(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                                    xcb_get_property_value_length(wmClass.get()));
  }
  // The /proc fallback needs a pid, so without one the owner name stays unset.
  if (!client.ownerName && pid) client.ownerName = procComm(*pid);

  // The tree reply already names the parent: climb from there (the client itself when it is the
  // root's child).
  std::optional<XFrame> frame = frameOf(s, tree->parent == s.screen->root ? w : tree->parent);
  // A window that vanished during the climb drops out like any other failed read.
  if (!frame) return std::nullopt;
  client.frame = frame->frame;
  client.frameRect = frame->rect;
  return client;
}

}  // namespace

// Only bytes before the first NUL count; invalid UTF-8 is re-encoded byte by byte as Latin-1, so
// byte 0xE9 becomes C3 A9 and ASCII passes unchanged.
std::string propertyText(const char* bytes, size_t length) {
  std::string_view raw(bytes, length);
  raw = raw.substr(0, raw.find('\0'));
  if (validUtf8(raw)) return std::string(raw);
  std::string out;
  for (char ch : raw) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

// The instance ends at the first NUL and the class follows it: "xterm\0XTerm\0" gives "XTerm",
// while a value with no NUL or an empty class gives nullopt.
std::optional<std::string> wmClassClass(const char* bytes, size_t length) {
  std::string_view raw(bytes, length);
  size_t nul = raw.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string klass = propertyText(raw.data() + nul + 1, raw.size() - nul - 1);
  if (klass.empty()) return std::nullopt;
  return klass;
}

std::optional<XFrame> frameOf(XSession& s, xcb_window_t window) {
  xcb_connection_t* c = s.conn;
  xcb_window_t root = s.screen->root;
  xcb_window_t frame = window;
  // Climb to the root's child; a window manager nests clients a few levels deep at most.
  for (int depth = 0; depth < 16; ++depth) {
    auto tree = queryTree(c, frame);
    if (!tree) return std::nullopt;
    // A parent of None means the root itself was passed in, which then serves as its own frame.
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
    frame = tree->parent;
  }
  xcb_generic_error_t* error = nullptr;
  XReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), &error));
  XError geometryError(error);
  auto attrs = attributesOf(c, frame);
  if (!geometry || !attrs) return std::nullopt;
  XFrame f;
  f.frame = frame;
  // Geometry width and height exclude the border while x and y are the outer corner, so twice the
  // border width is added: an 800x600 window with a 1-pixel border gives 802x602.
  double border = 2.0 * geometry->border_width;
  f.rect = Rect{double(geometry->x), double(geometry->y), geometry->width + border,
                geometry->height + border};
  f.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  return f;
}

// Requests for every window are sent first and read afterwards in the same order, which keeps
// replies matched to their cookies and the result frontmost first.
std::optional<std::vector<XClient>> readClients(XSession& s) {
  std::optional<std::vector<xcb_window_t>> windows = stackingFrontFirst(s);
  if (!windows) return std::nullopt;
  std::vector<ClientCookies> cookies;
  cookies.reserve(windows->size());
  for (xcb_window_t w : *windows) cookies.push_back(requestClient(s, w));
  std::vector<XClient> clients;
  for (size_t i = 0; i < windows->size(); ++i) {
    if (auto client = readClient(s, (*windows)[i], cookies[i]))
      clients.push_back(std::move(*client));
  }
  return clients;
}

}  // namespace pendrel::x11
