/*
 * Fakes the chat library in process: every call appends an entry to the library's call log and
 * answers from scripted public fields, while containers are real files. FakeChatLibrary creates
 * containers and clients. FakeContainer turns a store file's "paired:" content into a FakeDevice.
 * FakeClient fans emitted events out to its registered handlers and, when mirroring is on, first
 * feeds a derived item into its FakeQrChannel. That channel blocks readers on a condition variable
 * until an item, a close or a cancel arrives.
 */
#include "testing/fake_chat_library.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mervane {

namespace {

// Adds nothing to ChatLogger; newLogger returns one only after logging the module and level it was
// asked for.
class FakeLogger final : public ChatLogger {};

// What getQRChannel hands out: the caller's view of a channel whose state the client keeps, so a
// test can still look at the channel after the code under test has released it.
class FakeQrHandle final : public QrChannel {
 public:
  explicit FakeQrHandle(std::shared_ptr<FakeQrChannel> channel) : channel_(std::move(channel)) {}
  // Cancelling through the handle sets the flag on the shared channel, so a test can check
  // FakeQrChannel::cancelled() after the handle is gone.
  std::optional<QrItem> next() override { return channel_->next(); }
  void cancel() override { channel_->cancel(); }

 private:
  std::shared_ptr<FakeQrChannel> channel_;
};

// A missing or unreadable file yields an empty string, which getFirstDevice treats as an unpaired
// store.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isDigits(const std::string& s) {
  // Rejecting the empty string makes "12:@s" fail the device check before std::stoul, which would
  // throw on it.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---- FakeQrChannel ----

void FakeQrChannel::push(QrItem item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
  // Wakes every thread blocked in next(), not just one.
  cv_.notify_all();
}

void FakeQrChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<QrItem> FakeQrChannel::next() {
  std::unique_lock lock(mu_);
  // Returns once the channel is cancelled, closed, or holds an item.
  cv_.wait(lock, [&] { return cancelled_ || closed_ || !items_.empty(); });
  // Cancellation beats queued items, but a closed channel drains first: push A, push B, close
  // gives A, then B, then nullopt.
  if (cancelled_ || items_.empty()) return std::nullopt;
  QrItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void FakeQrChannel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

// ---- FakeClient ----

void FakeClient::addEventHandler(EventSet set, EventHandler handler) {
  lib_.record("addEventHandler #" + std::to_string(index_) +
              (set == EventSet::Account ? " account" : " pairing"));
  std::lock_guard lock(mu_);
  handlers_.emplace_back(set, std::move(handler));
}

bool FakeClient::hasHandler() const {
  std::lock_guard lock(mu_);
  return !handlers_.empty();
}

Result<std::unique_ptr<QrChannel>> FakeClient::getQRChannel() {
  lib_.record("getQRChannel #" + std::to_string(index_));
  // No channel is created on a scripted error, so qr_ keeps any earlier channel and mirroring
  // still targets it.
  if (script.qrChannelError)
    return Result<std::unique_ptr<QrChannel>>::Error(*script.qrChannelError);
  // Each successful call replaces qr_, so mirroring feeds only the newest channel; older handles
  // keep their own channel alive.
  qr_ = std::make_shared<FakeQrChannel>();
  return std::unique_ptr<QrChannel>(std::make_unique<FakeQrHandle>(qr_));
}

Status FakeClient::connect() {
  lib_.record("connect #" + std::to_string(index_));
  // A failed connect is neither counted nor passed to onConnect.
  if (script.connectError) return Status::Error(*script.connectError);
  ++connects_;
  // Runs on the caller's thread after counting, so the hook already sees the new connects() value.
  if (lib_.onConnect) lib_.onConnect(*this);
  return Status::Ok();
}

void FakeClient::disconnect() {
  lib_.record("disconnect #" + std::to_string(index_));
  ++disconnects_;
}

Status FakeClient::logout() {
  lib_.record("logout #" + std::to_string(index_));
  if (script.logoutError) return Status::Error(*script.logoutError);
  return Status::Ok();
}

Result<std::vector<Contact>> FakeClient::getAllContacts() {
  lib_.record("getAllContacts #" + std::to_string(index_));
  return script.contacts;
}

Result<std::vector<GroupInfo>> FakeClient::getJoinedGroups() {
  lib_.record("getJoinedGroups #" + std::to_string(index_));
  // The delay is taken outside any lock, holding the caller inside its request.
  if (script.groupsDelay.count() > 0) std::this_thread::sleep_for(script.groupsDelay);
  return script.groups;
}

Result<Jid> FakeClient::getPNForLID(const Jid& lid) {
  lib_.record("getPNForLID " + lid.text);
  auto it = script.pnForLid.find(lid.text);
  // An unscripted lid is a success carrying an empty Jid, not an error.
  if (it == script.pnForLid.end()) return Jid{};
  return it->second;
}

Result<std::optional<std::string>> FakeClient::getProfilePictureURL(const Jid& jid) {
  lib_.record("getProfilePictureInfo " + jid.text);
  auto it = script.pictures.find(jid.text);
  // An unscripted jid is a success with no URL.
  if (it == script.pictures.end()) return std::optional<std::string>{};
  return it->second;
}

void FakeClient::emit(const ChatEvent& event) {
  // Mirroring runs before the handlers, so a handler that reads the QR channel already finds the
  // derived item.
  if (lib_.mirrorQrItems && qr_) mirrorQrItem(event);
  // Only messages and history syncs go to Account handlers; every other event goes to Pairing
  // handlers.
  bool account =
      std::holds_alternative<IncomingMessage>(event) || std::holds_alternative<HistorySync>(event);
  std::vector<EventHandler> targets;
  {
    // Handlers are copied under the lock and called after it is released, so a handler may add
    // handlers or emit without deadlocking on mu_.
    std::lock_guard lock(mu_);
    for (auto& [set, handler] : handlers_) {
      // An UnknownEvent reaches handlers of both sets.
      bool unknown = std::holds_alternative<UnknownEvent>(event);
      if (unknown || (set == EventSet::Account) == account) targets.push_back(handler);
    }
  }
  for (auto& handler : targets) handler(event);
}

void FakeClient::mirrorQrItem(const ChatEvent& event) {
  QrItem item;
  bool last = true;
  if (auto* e = std::get_if<PairSuccessEvent>(&event)) {
    item.event = "success";
    // The user is the id up to the first '.', ':' or '@': "123:7@s" gives "123". An id starting
    // with '@' gives an empty user and hasOwnJid false.
    item.ownUser = e->id.substr(0, e->id.find_first_of(".:@"));
    item.hasOwnJid = !item.ownUser.empty();
  } else if (auto* e = std::get_if<PairErrorEvent>(&event)) {
    item.event = "error";
    item.error = e->error;
  } else if (std::holds_alternative<ClientOutdatedEvent>(event)) {
    item.event = "err-client-outdated";
  } else if (std::holds_alternative<ConnectFailureEvent>(event) ||
             std::holds_alternative<LoggedOutEvent>(event) ||
             std::holds_alternative<TemporaryBanEvent>(event)) {
    item.event = "err-unexpected-state";
  } else if (std::holds_alternative<DisconnectedEvent>(event)) {
    item.event = "timeout";
  } else if (std::holds_alternative<QRScannedWithoutMultideviceEvent>(event)) {
    item.event = "err-scanned-without-multidevice";
    // This is the only pushed item that leaves the channel open for further items.
    last = false;
  } else {
    // Other events push nothing, so the channel is left as it was.
    return;
  }
  qr_->push(std::move(item));
  if (last) qr_->close();
}

// ---- FakeContainer ----

Result<std::shared_ptr<ChatDevice>> FakeContainer::getFirstDevice() {
  lib_.record("getFirstDevice " + path_);
  // The scripted error applies to every container, whatever its path.
  if (lib_.firstDeviceError)
    return Result<std::shared_ptr<ChatDevice>>::Error(*lib_.firstDeviceError);
  std::string content = readFile(path_);
  std::string user;
  // Skips the 7 characters of "paired:"; any other content, including the empty file openContainer
  // creates, gives a device without an own JID.
  if (content.starts_with("paired:")) user = content.substr(7);
  return std::shared_ptr<ChatDevice>(std::make_shared<FakeDevice>(user));
}

std::shared_ptr<ChatDevice> FakeContainer::newDevice() {
  lib_.record("newDevice " + path_);
  return std::make_shared<FakeDevice>("");
}

Status FakeContainer::close() {
  lib_.record("closeContainer " + path_);
  // Only flags the container; the file stays on disk.
  closed_ = true;
  return Status::Ok();
}

// ---- FakeChatLibrary ----

std::shared_ptr<ChatLogger> FakeChatLibrary::newLogger(const std::string& module,
                                                       const std::string& minLevel) {
  record("newLogger " + module + " " + minLevel);
  return std::make_shared<FakeLogger>();
}

Status FakeChatLibrary::setDeviceProps(const DeviceProps& props) {
  // Stored but not written to the call log.
  std::lock_guard lock(mu_);
  props_ = props;
  return Status::Ok();
}

Result<std::string> FakeChatLibrary::getLatestVersion(std::chrono::milliseconds limit) {
  record("getLatestVersion " + std::to_string(limit.count()));
  // Unless scripted, this is the "offline" error.
  return latestVersion;
}

Status FakeChatLibrary::setWAVersion(const std::string& dotted) {
  record("setWAVersion " + dotted);
  std::lock_guard lock(mu_);
  version_ = dotted;
  return Status::Ok();
}

std::string FakeChatLibrary::waVersion() {
  std::lock_guard lock(mu_);
  return version_;
}

Result<std::shared_ptr<DeviceContainer>> FakeChatLibrary::openContainer(
    const std::string& path, const std::shared_ptr<ChatLogger>&) {
  record("openContainer " + path);
  // Checked before the file is created, so a failing path leaves no file behind.
  if (auto it = openFailures.find(path); it != openFailures.end())
    return Result<std::shared_ptr<DeviceContainer>>::Error(it->second);
  // Creates an empty store when none exists, which reads back as unpaired.
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).flush();
  auto container = std::make_shared<FakeContainer>(*this, path);
  std::lock_guard lock(mu_);
  containers_.push_back(container);
  return std::shared_ptr<DeviceContainer>(container);
}

std::shared_ptr<ChatClient> FakeChatLibrary::newClient(const std::shared_ptr<ChatDevice>& device,
                                                       const std::shared_ptr<ChatLogger>&) {
  // A device that is not a FakeDevice gives the client a null device.
  auto fakeDevice = std::dynamic_pointer_cast<FakeDevice>(device);
  std::shared_ptr<FakeClient> client;
  {
    std::lock_guard lock(mu_);
    // The index is the client's position in clients_, taken under the lock so concurrent calls get
    // distinct indexes; the script is copied from clientScript as it stands now.
    client = std::make_shared<FakeClient>(*this, static_cast<int>(clients_.size()), fakeDevice,
                                          clientScript);
    clients_.push_back(client);
  }
  record("newClient #" + std::to_string(client->index()));
  // The hook runs after the log entry, without the lock, before the caller gets the client.
  if (onNewClient) onNewClient(*client);
  return client;
}

Result<Jid> FakeChatLibrary::parseJID(const std::string& text) {
  record("parseJID " + text);
  if (auto it = parseFailures.find(text); it != parseFailures.end())
    return Result<Jid>::Error(it->second);
  size_t at = text.find('@');
  // With no '@' the whole text is both server and rendered form: "s" gives {"s", "", "s"}.
  if (at == std::string::npos) return Jid{text, "", text};
  std::string userPart = text.substr(0, at);
  std::string rest = text.substr(at + 1);
  // The server stops at any second '@'.
  std::string server = rest.substr(0, rest.find('@'));
  std::string user = userPart;
  std::string device;
  // The dot form keeps only the part before the dot and never sets a device: "12.0:3@s" renders as
  // "12@s".
  if (userPart.find('.') != std::string::npos) {
    size_t dot = userPart.find('.');
    if (userPart.find('.', dot + 1) != std::string::npos)
      return Result<Jid>::Error("unexpected number of dots in JID");
    user = userPart.substr(0, dot);
  } else if (size_t colon = userPart.find(':'); colon != std::string::npos) {
    if (userPart.find(':', colon + 1) != std::string::npos)
      return Result<Jid>::Error("unexpected number of colons in JID");
    user = userPart.substr(0, colon);
    device = userPart.substr(colon + 1);
    if (!isDigits(device))
      return Result<Jid>::Error("failed to parse device from JID: strconv.ParseUint: parsing \"" +
                                device + "\": invalid syntax");
    // Device 0 is dropped, "12:0@s" renders as "12@s"; "12:07@s" keeps "07" as written.
    if (std::stoul(device) == 0) device.clear();
  }
  std::string rendered;
  if (!device.empty())
    rendered = user + ":" + device + "@" + server;
  else if (!user.empty())
    rendered = user + "@" + server;
  else
    rendered = server;
  return Jid{rendered, user, server};
}

void FakeChatLibrary::writePairedStore(const std::string& path, const std::string& user) {
  // Truncates any earlier content and writes no newline, so getFirstDevice reads the user exactly.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "paired:" << user;
}

std::vector<std::string> FakeChatLibrary::calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can iterate it while other threads keep
  // logging.
  return calls_;
}

void FakeChatLibrary::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::shared_ptr<FakeClient>> FakeChatLibrary::clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

std::vector<std::shared_ptr<FakeContainer>> FakeChatLibrary::containers() const {
  std::lock_guard lock(mu_);
  return containers_;
}

DeviceProps FakeChatLibrary::deviceProps() const {
  std::lock_guard lock(mu_);
  return props_;
}

// ---- FakeClock / FakeRandom ----

}  // namespace mervane
