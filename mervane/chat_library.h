// The chat library (whatsmeow) as the bridge sees it: device-store containers, devices, clients,
// QR channels, events and the queries. Two implementations: GoChatLibrary over the Go adapter
// (go_chat_library.h) and FakeChatLibrary for tests (testing/fake_chat_library.h).
//
// Threading: every method may be called from any thread. Event handlers and QR channels deliver
// from the library's own threads, concurrently with requests; see EventHandler.
//
// Ownership: objects are shared_ptr. Dropping the last reference releases the C++ side and ends
// a client's event subscriptions; it never disconnects a client or closes a container (call
// disconnect()/close() for that). The library may still call an event handler shortly after its
// client object is gone. A handler must not own its client (directly or through an object that
// holds it): the client would then never be released, nor anything it holds on both sides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared.h"

namespace mervane {

// The library's JID servers by role.
inline constexpr const char* kUserServer = "s.whatsapp.net";
inline constexpr const char* kGroupServer = "g.us";
inline constexpr const char* kLidServer = "lid";

// Whether a chat id, taken as the text it was delivered or stored as and not parsed, names a
// group: it ends with "@" and the group server, so it has at least five characters. (A parsed JID
// is told by its server alone.)
inline bool isGroupChatId(std::string_view id) {
  const std::string_view server = kGroupServer;
  return id.size() > server.size() && id.ends_with(server) &&
         id[id.size() - server.size() - 1] == '@';
}

// A JID as the library renders it. The empty JID has every field "".
struct Jid {
  std::string text;    // JID.String(): "user@server", "user:dev@server", "server", or ""
  std::string user;    // the part before the server (without agent or device)
  std::string server;  // "s.whatsapp.net", "g.us", "lid", ...
  bool operator==(const Jid&) const = default;
};

// Content kinds of a message record that the bridge reads, each present iff the library's field
// is set at the top level of the record. Inner texts are "" when absent.
struct MessageContent {
  std::optional<std::string> conversation;
  std::optional<std::string> extendedText;  // ExtendedTextMessage.Text
  std::optional<std::string> imageCaption;  // ImageMessage.Caption
  std::optional<std::string> videoCaption;  // VideoMessage.Caption
  std::optional<bool> audioPtt;             // AudioMessage.PTT
  struct Document {
    std::string caption;
    std::string fileName;
    bool operator==(const Document&) const = default;
  };
  std::optional<Document> document;
  bool sticker = false;
  bool contact = false;   // ContactMessage (not the contacts array)
  bool location = false;  // LocationMessage (not live location)
  std::optional<std::string> reactionText;
  std::optional<std::string> pollName;  // PollCreationMessage, first version only
  bool operator==(const MessageContent&) const = default;
};

// events.Message, projected from the unwrapped Message (never RawMessage).
struct IncomingMessage {
  std::string id;  // Info.ID
  Jid chat;        // Info.Chat
  Jid sender;      // Info.Sender, device part kept in text
  bool fromMe = false;
  int64_t timestamp = 0;  // Info.Timestamp, Unix seconds
  std::optional<MessageContent> message;
};

struct HistoryEntry {
  std::string keyId;  // "" when the entry, its info, its key or the key's id is absent
  bool fromMe = false;
  uint64_t timestamp = 0;                 // MessageTimestamp, Unix seconds; 0 when absent
  std::string participant;                // WebMessageInfo.Participant, "" when absent
  std::optional<MessageContent> message;  // raw, not unwrapped
};

struct HistoryConversation {
  std::string id;  // "" for an absent conversation
  std::vector<HistoryEntry> messages;
};

// events.HistorySync. hasData false when the event carries no Data.
struct HistorySync {
  bool hasData = false;
  std::string syncType;  // the enum's name, e.g. "INITIAL_BOOTSTRAP", or a decimal number
  std::vector<HistoryConversation> conversations;
};

// Pairing-related events; texts are the library's own renderings.
struct TemporaryBanEvent {
  std::string code, expire, text;
};
struct ClientOutdatedEvent {};
struct QRScannedWithoutMultideviceEvent {};
struct PairSuccessEvent {
  std::string id, platform, businessName;
};
struct PairErrorEvent {
  std::string id, platform, error;
};
struct LoggedOutEvent {
  bool onConnect = false;
  std::string reason;
};
struct StreamErrorEvent {
  std::string code;
};
struct DisconnectedEvent {};
struct ConnectFailureEvent {
  std::string reason, message;
};
struct UnknownEvent {
  std::string type;
};

using ChatEvent =
    std::variant<IncomingMessage, HistorySync, TemporaryBanEvent, ClientOutdatedEvent,
                 QRScannedWithoutMultideviceEvent, PairSuccessEvent, PairErrorEvent, LoggedOutEvent,
                 StreamErrorEvent, DisconnectedEvent, ConnectFailureEvent, UnknownEvent>;

// Which events a handler receives: an account's (Message, HistorySync) or a pairing attempt's
// (the nine pairing kinds).
enum class EventSet { Account, Pairing };

// Called on library threads, possibly several at once, also after the client object is gone. It
// must be short and must not throw; the event is valid only during the call. It must not call
// into the same client synchronously.
using EventHandler = std::function<void(const ChatEvent&)>;

// One item of a QR channel.
struct QrItem {
  std::string event;  // "code", "success", "timeout", "err-...", "error", or any other name
  std::string code;   // for "code"
  std::string error;  // for "error"
  // For "success": the client's own JID user part and push name as stored at that moment.
  bool hasOwnJid = false;
  std::string ownUser;
  std::string pushName;
};

class QrChannel {
 public:
  virtual ~QrChannel() = default;
  // Blocks until the next item. nullopt once the channel closed or cancel() was called; every
  // later call returns nullopt at once. Called from one reader thread.
  virtual std::optional<QrItem> next() = 0;
  // Cancels the channel's context and wakes next(). Thread-safe, idempotent.
  virtual void cancel() = 0;
};

struct Contact {
  Jid jid;
  bool found = false;
  std::string fullName, pushName, businessName;
};

struct GroupParticipant {
  Jid jid, phoneNumber, lid;
  bool isAdmin = false, isSuperAdmin = false;
  std::string displayName;
};

struct GroupInfo {
  Jid jid;
  std::string name, topic;
  std::vector<GroupParticipant> participants;
};

// The library's logger handed to containers and clients ("tirvo-wa", "WARN" for the bridge).
class ChatLogger {
 public:
  virtual ~ChatLogger() = default;
};

// A device record of a container.
class ChatDevice {
 public:
  virtual ~ChatDevice() = default;
  // True when the device carries its own JID, i.e. it was paired.
  virtual bool hasOwnJid() const = 0;
};

class ChatClient {
 public:
  virtual ~ChatClient() = default;
  // Registers handler for the events of `set`. Call before connect().
  virtual void addEventHandler(EventSet set, EventHandler handler) = 0;
  // Opens the client's QR channel with a context of its own (not the root one). Before connect().
  virtual Result<std::unique_ptr<QrChannel>> getQRChannel() = 0;
  // Starts the connection; returns after dial and handshake. Failure: the library's text.
  virtual Status connect() = 0;
  virtual void disconnect() = 0;
  // Asks the service to unlink the device (root context, no deadline).
  virtual Status logout() = 0;

  virtual Result<std::vector<Contact>> getAllContacts() = 0;
  virtual Result<std::vector<GroupInfo>> getJoinedGroups() = 0;
  // The phone-number JID of a "lid" JID; the empty JID when there is no mapping.
  virtual Result<Jid> getPNForLID(const Jid& lid) = 0;
  // The picture's URL; nullopt when the library returned no info and no error.
  virtual Result<std::optional<std::string>> getProfilePictureURL(const Jid& jid) = 0;
};

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // The store's first device; a device without its own JID for a store never paired.
  virtual Result<std::shared_ptr<ChatDevice>> getFirstDevice() = 0;
  // A new unpaired device; writes nothing.
  virtual std::shared_ptr<ChatDevice> newDevice() = 0;
  virtual Status close() = 0;
};

struct DeviceProps {
  std::string os;
  int32_t platformType = 0;
  std::vector<uint32_t> version;  // primary, secondary, tertiary, quaternary
};

class ChatLibrary {
 public:
  virtual ~ChatLibrary() = default;

  virtual std::shared_ptr<ChatLogger> newLogger(const std::string& module,
                                                const std::string& minLevel) = 0;
  // Sets the process-wide linked-device identity.
  virtual Status setDeviceProps(const DeviceProps& props) = 0;
  // Asks the service for the current web-client version within `limit`; the dotted text.
  virtual Result<std::string> getLatestVersion(std::chrono::milliseconds limit) = 0;
  virtual Status setWAVersion(const std::string& dotted) = 0;
  // The version the library announces now, dotted.
  virtual std::string waVersion() = 0;

  // Opens the device store in the SQLite file at storePath, creating the file when it is missing
  // (sqlstore.New with the driver "sqlite3" on the file's open string). Failure: the library's
  // text; a failed open may leave the file behind.
  virtual Result<std::shared_ptr<DeviceContainer>> openContainer(
      const std::string& storePath, const std::shared_ptr<ChatLogger>& logger) = 0;
  virtual std::shared_ptr<ChatClient> newClient(const std::shared_ptr<ChatDevice>& device,
                                                const std::shared_ptr<ChatLogger>& logger) = 0;
  // types.ParseJID.
  virtual Result<Jid> parseJID(const std::string& text) = 0;
};

}  // namespace mervane
