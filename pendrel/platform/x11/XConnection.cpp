/*
 * Owns one lazily opened xcb connection and the per-connection facts kept in its XSession: the
 * screen, the EWMH atoms, the WM_STATE atom and which extensions are usable. sessionLocked opens
 * it on first need and returns the cached session after that. afterUseLocked empties the event
 * queue and drops a connection that has failed, so the next sessionLocked reconnects, and
 * closeLocked releases everything. The destructor takes mu_ before calling closeLocked.
 */
#include "platform/x11/XConnection.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xinerama.h>

namespace pendrel::x11 {

// Core protocol codes 0 to 17 get their names; any other code, say 150, comes out as "X error
// 150".
std::string xErrorName(uint8_t code) {
  static constexpr const char* kNames[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
  };
  if (code < std::size(kNames)) return kNames[code];
  return "X error " + std::to_string(code);
}

namespace {

// The screen with the given number, or nullptr.
xcb_screen_t* screenOf(xcb_connection_t* conn, int number) {
  // Screens are listed in the connection setup, so finding one needs no round trip.
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
    if (i == number) return it.data;
  }
  return nullptr;
}

bool present(xcb_connection_t* conn, xcb_extension_t* ext) {
  // Uses the cached QueryExtension answer, which the prefetch below has already requested.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(conn, ext);
  return data != nullptr && data->present;
}

// Asks every extension for its version in one round of requests, then reads the answers.
void probeExtensions(XSession& s) {
  xcb_connection_t* c = s.conn;
  // All four QueryExtension requests are sent before the first present() waits for an answer.
  xcb_prefetch_extension_data(c, &xcb_composite_id);
  xcb_prefetch_extension_data(c, &xcb_res_id);
  xcb_prefetch_extension_data(c, &xcb_randr_id);
  xcb_prefetch_extension_data(c, &xcb_xinerama_id);
  bool composite = present(c, &xcb_composite_id);
  bool res = present(c, &xcb_res_id);
  bool randr = present(c, &xcb_randr_id);
  bool xinerama = present(c, &xcb_xinerama_id);
  xcb_composite_query_version_cookie_t compositeCookie{};
  xcb_res_query_version_cookie_t resCookie{};
  xcb_randr_query_version_cookie_t randrCookie{};
  xcb_xinerama_is_active_cookie_t xineramaCookie{};
  // The client's own supported version is sent; the server's answer decides the flags.
  if (composite) compositeCookie = xcb_composite_query_version(c, 0, 4);
  if (res) resCookie = xcb_res_query_version(c, 1, 2);
  if (randr) randrCookie = xcb_randr_query_version(c, 1, 5);
  if (xinerama) xineramaCookie = xcb_xinerama_is_active(c);
  // Replies are read without an error pointer, so errors of these queries go to the event queue
  // that afterUseLocked empties.
  if (composite) {
    XReply<xcb_composite_query_version_reply_t> r(
        xcb_composite_query_version_reply(c, compositeCookie, nullptr));
    s.hasComposite = r && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (res) {
    XReply<xcb_res_query_version_reply_t> r(xcb_res_query_version_reply(c, resCookie, nullptr));
    // X-Resource 1.2 is required because XClients asks it for client pids.
    s.hasRes = r && (r->server_major > 1 || (r->server_major == 1 && r->server_minor >= 2));
  }
  if (randr) {
    XReply<xcb_randr_query_version_reply_t> r(
        xcb_randr_query_version_reply(c, randrCookie, nullptr));
    // RandR 1.5 is required for the monitor list used for displays.
    s.hasRandr15 = r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5));
  }
  if (xinerama) {
    XReply<xcb_xinerama_is_active_reply_t> r(
        xcb_xinerama_is_active_reply(c, xineramaCookie, nullptr));
    // Xinerama counts only when it is active, not merely present.
    s.hasXinerama = r && r->state != 0;
  }
}

}  // namespace

XConnection::XConnection(std::string display) : display_(std::move(display)) {}

XConnection::~XConnection() {
  std::lock_guard lock(mu_);
  closeLocked();
}

XSession* XConnection::sessionLocked() {
  if (session_) return session_.get();
  int screenNumber = 0;
  // An empty display name passes null, so xcb falls back to $DISPLAY; xcb_connect returns an
  // object even on failure, which must still be disconnected.
  xcb_connection_t* conn =
      xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    // A failure caches nothing, so each later call tries to connect again.
    return nullptr;
  }
  auto s = std::make_unique<XSession>();
  s->conn = conn;
  s->screen = screenOf(conn, screenNumber);
  if (s->screen == nullptr) {
    xcb_disconnect(conn);
    return nullptr;
  }
  // The EWMH atoms and WM_STATE are interned in one batch before any reply is awaited.
  xcb_intern_atom_cookie_t* ewmhCookies = xcb_ewmh_init_atoms(conn, &s->ewmh);
  xcb_intern_atom_cookie_t wmStateCookie = xcb_intern_atom(conn, 0, 8, "WM_STATE");
  bool atoms = xcb_ewmh_init_atoms_replies(&s->ewmh, ewmhCookies, nullptr) != 0;
  XReply<xcb_intern_atom_reply_t> wmState(xcb_intern_atom_reply(conn, wmStateCookie, nullptr));
  // Without every atom the session is unusable, so what was set up is released and nothing is
  // cached.
  if (!atoms || !wmState) {
    if (atoms) xcb_ewmh_connection_wipe(&s->ewmh);
    xcb_disconnect(conn);
    return nullptr;
  }
  s->wmState = wmState->atom;
  probeExtensions(*s);
  session_ = std::move(s);
  return session_.get();
}

void XConnection::afterUseLocked() {
  if (!session_) return;
  // Errors of unchecked requests arrive as events; nothing else is selected, so all of them go.
  while (xcb_generic_event_t* event = xcb_poll_for_event(session_->conn)) std::free(event);
  // Closing a broken connection here makes the next sessionLocked open a fresh one instead of
  // reusing a dead one.
  if (xcb_connection_has_error(session_->conn)) closeLocked();
}

void XConnection::closeLocked() {
  if (!session_) return;
  xcb_ewmh_connection_wipe(&session_->ewmh);
  xcb_disconnect(session_->conn);
  session_.reset();
}

}  // namespace pendrel::x11
