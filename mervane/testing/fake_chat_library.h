// A scripted, in-process chat library for the bridge's tests, with a scripted clock and random
// source. Containers are real files on disk (so renames and deletions can be checked); a store
// "holds a paired device" when its file's content is "paired:<user>". Everything else is scripted
// through public fields, set before the code under test runs; the call log records every library
// call with its arguments.
//
// Threading: all methods are thread-safe. Events are delivered by FakeClient::emit on whatever
// thread the test calls it from; QR items by FakeQrChannel::push.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chat_library.h"
#include "shared.h"
#include "sidecar/testing/fakes.h"

namespace mervane {

class FakeChatLibrary;

class FakeDevice final : public ChatDevice {
 public:
  explicit FakeDevice(std::string ownUser) : ownUser_(std::move(ownUser)) {}
  bool hasOwnJid() const override { return !ownUser_.empty(); }
  const std::string& ownUser() const { return ownUser_; }

 private:
  const std::string ownUser_;
};

class FakeQrChannel final : public QrChannel {
 public:
  // Queues an item for next().
  void push(QrItem item);
  // Closes the channel: next() returns nullopt once the queue is empty.
  void close();
  std::optional<QrItem> next() override;
  void cancel() override;
  bool cancelled() const { return cancelled_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QrItem> items_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::atomic<bool> cancelled_{false};
};

// Per-client script, copied from FakeChatLibrary::clientScript when the client is created (and
// adjustable later through the client's `script`).
struct FakeClientScript {
  std::optional<std::string> qrChannelError;  // getQRChannel fails with this text
  std::optional<std::string> connectError;    // connect fails with this text
  std::optional<std::string> logoutError;
  Result<std::vector<Contact>> contacts = std::vector<Contact>{};
  Result<std::vector<GroupInfo>> groups = std::vector<GroupInfo>{};
  std::chrono::milliseconds groupsDelay{0};
  // lid text -> result; a lid not in the map yields the empty JID.
  std::map<std::string, Result<Jid>> pnForLid;
  // jid text -> result; a jid not in the map yields no info.
  std::map<std::string, Result<std::optional<std::string>>> pictures;
};

class FakeClient final : public ChatClient {
 public:
  FakeClient(FakeChatLibrary& lib, int index, std::shared_ptr<FakeDevice> device,
             FakeClientScript script)
      : script(std::move(script)), lib_(lib), index_(index), device_(std::move(device)) {}

  void addEventHandler(EventSet set, EventHandler handler) override;
  Result<std::unique_ptr<QrChannel>> getQRChannel() override;
  Status connect() override;
  void disconnect() override;
  Status logout() override;
  Result<std::vector<Contact>> getAllContacts() override;
  Result<std::vector<GroupInfo>> getJoinedGroups() override;
  Result<Jid> getPNForLID(const Jid& lid) override;
  Result<std::optional<std::string>> getProfilePictureURL(const Jid& jid) override;

  // Delivers an event to the handlers registered for its set, on the calling thread.
  void emit(const ChatEvent& event);

  int index() const { return index_; }
  const std::shared_ptr<FakeDevice>& device() const { return device_; }
  // The QR channel handed out by getQRChannel, if any; it lives as long as the client.
  FakeQrChannel* qr() const { return qr_.get(); }
  int connects() const { return connects_; }
  int disconnects() const { return disconnects_; }
  bool hasHandler() const;

  FakeClientScript script;

 private:
  void mirrorQrItem(const ChatEvent& event);

  FakeChatLibrary& lib_;
  const int index_;
  const std::shared_ptr<FakeDevice> device_;
  mutable std::mutex mu_;
  std::vector<std::pair<EventSet, EventHandler>> handlers_;  // guarded by mu_
  std::shared_ptr<FakeQrChannel> qr_;
  std::atomic<int> connects_{0}, disconnects_{0};
};

class FakeContainer final : public DeviceContainer {
 public:
  FakeContainer(FakeChatLibrary& lib, std::string path) : lib_(lib), path_(std::move(path)) {}
  Result<std::shared_ptr<ChatDevice>> getFirstDevice() override;
  std::shared_ptr<ChatDevice> newDevice() override;
  Status close() override;
  const std::string& path() const { return path_; }
  bool closed() const { return closed_; }

 private:
  FakeChatLibrary& lib_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

class FakeChatLibrary final : public ChatLibrary {
 public:
  std::shared_ptr<ChatLogger> newLogger(const std::string& module,
                                        const std::string& minLevel) override;
  Status setDeviceProps(const DeviceProps& props) override;
  Result<std::string> getLatestVersion(std::chrono::milliseconds limit) override;
  Status setWAVersion(const std::string& dotted) override;
  std::string waVersion() override;
  Result<std::shared_ptr<DeviceContainer>> openContainer(
      const std::string& storePath, const std::shared_ptr<ChatLogger>& logger) override;
  std::shared_ptr<ChatClient> newClient(const std::shared_ptr<ChatDevice>& device,
                                        const std::shared_ptr<ChatLogger>& logger) override;
  // The library's ParseJID rules; texts in parseFailures fail with the given message.
  Result<Jid> parseJID(const std::string& text) override;

  // Marks the store file at path as holding a paired device with that own user.
  static void writePairedStore(const std::string& path, const std::string& user);

  // --- script (set before use) ---
  Result<std::string> latestVersion = Result<std::string>::Error("offline");
  std::map<std::string, std::string> openFailures;  // store path -> error text
  std::optional<std::string> firstDeviceError;
  std::map<std::string, std::string> parseFailures;  // text -> error text
  FakeClientScript clientScript;                     // copied into every new client
  // Called with every new client before it is returned (e.g. to adjust its script).
  std::function<void(FakeClient&)> onNewClient;
  // Called by every successful connect() on the connecting thread, after it counted; e.g. to emit
  // events or push QR items while the caller is still inside its request.
  std::function<void(FakeClient&)> onConnect;
  // Library-faithful QR coupling: emit() first pushes the QR item that the real library derives
  // from a pairing event into the client's QR channel (and closes it after a final one):
  // PairSuccess -> "success" (own user from the event's id), PairError -> "error",
  // ClientOutdated -> "err-client-outdated", ConnectFailure, LoggedOut and TemporaryBan ->
  // "err-unexpected-state", Disconnected -> "timeout" (all final), QRScannedWithoutMultidevice ->
  // "err-scanned-without-multidevice" (the channel stays open).
  std::atomic<bool> mirrorQrItems{false};

  // --- observations ---
  std::vector<std::string> calls() const;  // e.g. "connect #1", "getPNForLID 12@lid"
  void record(std::string call);
  std::vector<std::shared_ptr<FakeClient>> clients() const;
  std::shared_ptr<FakeClient> client(size_t i) const { return clients().at(i); }
  std::vector<std::shared_ptr<FakeContainer>> containers() const;
  DeviceProps deviceProps() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;                          // guarded by mu_
  std::vector<std::shared_ptr<FakeClient>> clients_;        // guarded by mu_
  std::vector<std::shared_ptr<FakeContainer>> containers_;  // guarded by mu_
  DeviceProps props_;                                       // guarded by mu_
  std::string version_ = "2.3000.1045649367";               // guarded by mu_
};

using sidecar::testing::FakeClock;
using sidecar::testing::FakeRandom;

}  // namespace mervane
