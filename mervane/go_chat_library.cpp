#include "go_chat_library.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "literal_path_vfs.h"
#include "mvgo.h"
#include "shared.h"
#include "store_open_string.h"
#include "wa_json.h"

namespace mervane {
namespace {

mv_view view(std::string_view s) {
  return mv_view{s.data(), s.size()};
}

// Owns one adapter string (mv_str / mv_err) and frees it with mvgo_free.
class GoStr {
 public:
  GoStr() = default;
  explicit GoStr(mv_str s) : s_(s) {}
  ~GoStr() {
    if (s_.p) mvgo_free(s_.p);
  }
  GoStr(const GoStr&) = delete;
  GoStr& operator=(const GoStr&) = delete;

  mv_str* out() { return &s_; }  // for an output parameter; must be empty
  bool present() const { return s_.p != nullptr; }
  std::string str() const { return s_.p ? std::string(s_.p, s_.n) : std::string(); }
  std::string_view view() const { return s_.p ? std::string_view(s_.p, s_.n) : std::string_view(); }

 private:
  mv_str s_{nullptr, 0};
};

Status statusOf(mv_err e) {
  GoStr err(e);
  return err.present() ? Status::Error(err.str()) : Status::Ok();
}

// Owns one adapter handle and releases it (the handle only: nothing is closed).
class GoHandle {
 public:
  explicit GoHandle(mv_handle h) : h_(h) {}
  ~GoHandle() {
    if (h_ != 0) mvgo_release(h_);
  }
  GoHandle(const GoHandle&) = delete;
  GoHandle& operator=(const GoHandle&) = delete;
  mv_handle get() const { return h_; }

 private:
  mv_handle h_;
};

class GoLogger final : public ChatLogger {
 public:
  explicit GoLogger(mv_handle h) : h_(h) {}
  mv_handle handle() const { return h_.get(); }

 private:
  GoHandle h_;
};

mv_handle loggerHandle(const std::shared_ptr<ChatLogger>& logger) {
  auto* l = dynamic_cast<GoLogger*>(logger.get());
  return l ? l->handle() : 0;  // 0: the library's no-op logger
}

class GoDevice final : public ChatDevice {
 public:
  explicit GoDevice(mv_handle h) : h_(h) {}
  mv_handle handle() const { return h_.get(); }

  bool hasOwnJid() const override {
    GoStr json(mvgo_device_json(h_.get()));
    if (!json.present()) return false;
    auto info = wa_json::decodeDevice(json.view());
    return info.ok() && info->jid.has_value();
  }

 private:
  GoHandle h_;
};

// The heap box behind an event subscription's `user` pointer. The adapter hands it back through
// mvgoReleaseTrampoline once the subscription has ended and no call with it can come any more.
struct EventBox {
  EventHandler handler;
};

extern "C" {
static void mvgoEventTrampoline(void* user, uint32_t kind, const char* json, size_t len) noexcept {
  try {
    auto* box = static_cast<EventBox*>(user);
    if (box == nullptr || !box->handler) return;
    auto event = wa_json::decodeEvent(kind, std::string_view(json, json ? len : 0));
    if (!event.ok()) {
      logf("chat library event %u dropped: %s", kind, event.message().c_str());
      return;
    }
    box->handler(event.value());
  } catch (...) {
    // Nothing may unwind into Go.
  }
}

static void mvgoReleaseTrampoline(void* user) noexcept {
  delete static_cast<EventBox*>(user);
}
}

class GoQrChannel final : public QrChannel {
 public:
  explicit GoQrChannel(mv_handle h) : h_(h) {}

  std::optional<QrItem> next() override {
    while (!done_) {
      GoStr item;
      int r = mvgo_qr_next(h_.get(), -1, item.out());
      if (r == MV_QR_TIMEOUT) continue;
      if (r != MV_QR_ITEM) break;
      auto decoded = wa_json::decodeQrItem(item.view());
      if (decoded.ok()) return std::move(decoded).value();
      QrItem bad;
      bad.event = "error";
      bad.error = decoded.message();
      return bad;
    }
    done_ = true;
    return std::nullopt;
  }

  void cancel() override { mvgo_qr_cancel(h_.get()); }

 private:
  GoHandle h_;
  bool done_ = false;  // only the reader thread touches it
};

// Ending its subscriptions when the last reference goes is what lets the library's client, with
// its device, store and QR channel, be collected: the subscriptions are the only links from the
// library back to our objects, so no cycle through the adapter remains.
class GoClient final : public ChatClient {
 public:
  explicit GoClient(mv_handle h) : h_(h) {}
  ~GoClient() override {
    // Never blocks: the adapter removes the handlers in the background, so this may run on any
    // thread, an event callback of this very client included.
    for (mv_handle sub : subs_) mvgo_unsubscribe(sub);
  }

  void addEventHandler(EventSet set, EventHandler handler) override {
    auto sub = subscribeEvents(h_.get(), set, std::move(handler));
    if (!sub.ok()) {
      logf("chat library: subscribe failed: %s", sub.message().c_str());
      return;
    }
    std::lock_guard lock(subsMu_);
    subs_.push_back(*sub);
  }

  Result<std::unique_ptr<QrChannel>> getQRChannel() override {
    mv_handle qr = 0;
    Status s = statusOf(mvgo_qr_open(h_.get(), &qr));
    if (!s.ok()) return s;
    return std::unique_ptr<QrChannel>(std::make_unique<GoQrChannel>(qr));
  }

  Status connect() override { return statusOf(mvgo_client_connect(h_.get())); }
  void disconnect() override { mvgo_client_disconnect(h_.get()); }
  Status logout() override { return statusOf(mvgo_client_logout(h_.get())); }

  Result<std::vector<Contact>> getAllContacts() override {
    GoStr json;
    Status s = statusOf(mvgo_get_all_contacts(h_.get(), json.out()));
    if (!s.ok()) return s;
    return wa_json::decodeContacts(json.view());
  }

  Result<std::vector<GroupInfo>> getJoinedGroups() override {
    GoStr json;
    Status s = statusOf(mvgo_get_joined_groups(h_.get(), json.out()));
    if (!s.ok()) return s;
    return wa_json::decodeGroups(json.view());
  }

  Result<Jid> getPNForLID(const Jid& lid) override {
    GoStr json;
    Status s = statusOf(mvgo_get_pn_for_lid(h_.get(), view(lid.text), json.out()));
    if (!s.ok()) return s;
    return wa_json::decodeJid(json.view());
  }

  Result<std::optional<std::string>> getProfilePictureURL(const Jid& jid) override {
    GoStr json;
    Status s = statusOf(mvgo_get_profile_picture_info(h_.get(), view(jid.text), json.out()));
    if (!s.ok()) return s;
    return wa_json::decodePicture(json.view());
  }

 private:
  GoHandle h_;
  std::mutex subsMu_;
  std::vector<mv_handle> subs_;  // guarded by subsMu_; ended by the destructor
};

class GoContainer final : public DeviceContainer {
 public:
  explicit GoContainer(mv_handle h) : h_(h) {}

  Result<std::shared_ptr<ChatDevice>> getFirstDevice() override {
    mv_handle d = 0;
    Status s = statusOf(mvgo_container_first_device(h_.get(), &d));
    if (!s.ok()) return s;
    return std::shared_ptr<ChatDevice>(std::make_shared<GoDevice>(d));
  }

  std::shared_ptr<ChatDevice> newDevice() override {
    return std::make_shared<GoDevice>(mvgo_container_new_device(h_.get()));
  }

  Status close() override { return statusOf(mvgo_container_close(h_.get())); }

 private:
  GoHandle h_;
};

}  // namespace

GoChatLibrary::GoChatLibrary() {
  static std::once_flag once;
  std::call_once(once,
                 [] { mvgo_set_event_callback(&mvgoEventTrampoline, &mvgoReleaseTrampoline); });
}

Result<mv_handle> subscribeEvents(mv_handle client, EventSet set, EventHandler handler) {
  auto* box = new EventBox{std::move(handler)};
  const uint32_t mask =
      set == EventSet::Account ? wa_json::kAccountEvents : wa_json::kPairingEvents;
  mv_handle sub = 0;
  if (Status s = statusOf(mvgo_client_subscribe(client, box, mask, &sub)); !s.ok()) {
    delete box;  // not registered: the library cannot call back with it
    return s;
  }
  return sub;
}

std::shared_ptr<ChatLogger> GoChatLibrary::newLogger(const std::string& module,
                                                     const std::string& minLevel) {
  return std::make_shared<GoLogger>(mvgo_logger_new(view(module), view(minLevel)));
}

Status GoChatLibrary::setDeviceProps(const DeviceProps& props) {
  return statusOf(mvgo_set_device_props(view(props.os), props.platformType, props.version.data(),
                                        props.version.size()));
}

Result<std::string> GoChatLibrary::getLatestVersion(std::chrono::milliseconds limit) {
  auto ms = std::clamp<int64_t>(limit.count(), 1, INT32_MAX);
  GoStr dotted;
  Status s = statusOf(mvgo_get_latest_version(static_cast<int32_t>(ms), dotted.out()));
  if (!s.ok()) return s;
  return dotted.str();
}

Status GoChatLibrary::setWAVersion(const std::string& dotted) {
  return statusOf(mvgo_set_wa_version(view(dotted)));
}

std::string GoChatLibrary::waVersion() {
  return GoStr(mvgo_wa_version()).str();
}

Result<std::shared_ptr<DeviceContainer>> GoChatLibrary::openContainer(
    const std::string& storePath, const std::shared_ptr<ChatLogger>& logger) {
  if (literalPathVfs() == nullptr) return Status::Error("SQLite has no unix VFS");
  mv_handle c = 0;
  Status s = statusOf(mvgo_container_open(view("sqlite3"), view(storeOpenString(storePath)),
                                          loggerHandle(logger), &c));
  if (!s.ok()) return s;
  return std::shared_ptr<DeviceContainer>(std::make_shared<GoContainer>(c));
}

std::shared_ptr<ChatClient> GoChatLibrary::newClient(const std::shared_ptr<ChatDevice>& device,
                                                     const std::shared_ptr<ChatLogger>& logger) {
  auto* d = dynamic_cast<GoDevice*>(device.get());
  mv_handle c = 0;
  Status s = statusOf(mvgo_client_new(d ? d->handle() : 0, loggerHandle(logger), &c));
  // NewClient cannot fail in the library; a bad device handle leaves a client whose every call
  // fails with the adapter's "invalid handle".
  if (!s.ok()) c = 0;
  return std::make_shared<GoClient>(c);
}

Result<Jid> GoChatLibrary::parseJID(const std::string& text) {
  GoStr json;
  Status s = statusOf(mvgo_parse_jid(view(text), json.out()));
  if (!s.ok()) return s;
  return wa_json::decodeJid(json.view());
}

void installSignalLogger() {
  mvgo_install_signal_logger();
}
void rootInit() {
  mvgo_root_init();
}
void rootCancel() {
  mvgo_root_cancel();
}
void subscribeSignals() {
  mvgo_signals_subscribe();
}
int waitSignal() {
  return mvgo_signals_wait();
}

}  // namespace mervane
