// The recorder's one connection to the X server, shared by the window list and the screen capture.
//
// It is opened on first use (from $DISPLAY), kept for the life of the process so that the
// Composite redirect made on it persists between screenshots, and opened again on the next use
// after the server broke it. With no reachable server every use sees no session; nothing is
// logged and nothing is cached, so a server that appears later is picked up.
//
// X errors are values here: every request that can fail is checked or has its reply checked, and
// errors of unchecked requests are drained after each use. An X error never ends the process.
//
// Threading: any thread; uses are serialised by mu_, so one use runs at a time.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace pendrel::x11 {

// Owns one malloc'ed XCB reply or error.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;
using XError = XReply<xcb_generic_error_t>;

// "BadWindow" for error code 3, and so on; "X error N" for codes this does not know (extension
// errors among them).
std::string xErrorName(uint8_t code);

// A live connection and what was learnt about the server when it was opened.
struct XSession {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_ewmh_connection_t ewmh{};  // the EWMH atoms (interned at connect)
  xcb_atom_t wmState = XCB_ATOM_NONE;
  bool hasComposite = false;  // Composite 0.2 or later (NameWindowPixmap)
  bool hasRes = false;        // X-Resource 1.2 or later (QueryClientIds)
  bool hasRandr15 = false;    // RandR 1.5 or later (monitors)
  bool hasXinerama = false;
  // Composite: the root's children are redirected on this connection (done once, on first need).
  bool redirected = false;
};

class XConnection {
 public:
  // display: the X display name; empty means $DISPLAY.
  explicit XConnection(std::string display = "");
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // Runs fn(XSession*) with the connection locked and returns what fn returns. The session is
  // nullptr when no X server can be reached. After fn, pending X errors are discarded, and a
  // connection the server broke is closed so the next use opens a new one.
  template <class F>
  auto use(F&& fn) {
    std::lock_guard lock(mu_);
    XSession* session = sessionLocked();
    if constexpr (std::is_void_v<decltype(fn(session))>) {
      fn(session);
      afterUseLocked();
    } else {
      auto result = fn(session);
      afterUseLocked();
      return result;
    }
  }

 private:
  XSession* sessionLocked();
  void afterUseLocked();
  void closeLocked();

  const std::string display_;
  std::mutex mu_;
  std::unique_ptr<XSession> session_;  // guarded by mu_
};

}  // namespace pendrel::x11
