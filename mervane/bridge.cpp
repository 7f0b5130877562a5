// Bridge: creation, the account table, logout, shutdown and the method table.
#include "bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "envelope.h"
#include "shared.h"

namespace mervane {

namespace {

// The params records of the methods.
struct FlowParams {
  std::string flowId;
};
struct IdentifierParams {
  std::string identifier;
};
struct FetchParams {
  std::string identifier, chatJid;
  bool syncAll = false;
  int64_t limit = 0;
};
struct ResolveParams {
  std::string identifier;
  std::vector<std::string> lids;
};
struct PictureParams {
  std::string identifier, jid;
};

MethodResult fromResult(Result<Json> r) {
  if (!r.ok()) return r.status();
  return std::optional<Json>(std::move(r).value());
}

}  // namespace

Bridge::Bridge(ChatLibrary& lib, Clock& clock, RandomSource& random, AccountFolder folder,
               std::unique_ptr<MessageBuffer> buffer)
    : lib_(lib),
      clock_(clock),
      random_(random),
      folder_(std::move(folder)),
      buffer_(std::move(buffer)) {}

Bridge::~Bridge() {
  // The process itself leaves with _exit; this orderly teardown serves tests, which must not leave
  // QR reader threads running on a destroyed bridge.
  std::vector<QrReader> readers;
  {
    std::lock_guard lock(readersMu_);
    readers.swap(readers_);
  }
  for (auto& r : readers)
    if (auto qr = r.qr.lock()) qr->cancel();
  for (auto& r : readers)
    if (r.thread.joinable()) r.thread.join();
}

Result<std::unique_ptr<Bridge>> Bridge::NewBridge(ChatLibrary& lib, Clock& clock,
                                                  RandomSource& random,
                                                  const std::string& dataDir) {
  AccountFolder folder = AccountFolder::below(dataDir);
  if (Status s = folder.create(); !s.ok())
    return Result<std::unique_ptr<Bridge>>::Error("mkdir " + folder.path() + ": " + s.message());

  auto buffer = MessageBuffer::Open(folder.bufferFile());
  if (!buffer.ok())
    return Result<std::unique_ptr<Bridge>>::Error("open message buffer: " + buffer.message());

  // The identity the phone shows for the linked device.
  DeviceProps props{"Chrome (Mac OS)", 1, {130, 0, 6723, 91}};
  (void)lib.setDeviceProps(props);

  auto latest = lib.getLatestVersion(std::chrono::seconds(5));
  if (!latest.ok()) {
    logf("GetLatestVersion failed (%s), keeping bundled %s", latest.message().c_str(),
         lib.waVersion().c_str());
  } else {
    (void)lib.setWAVersion(*latest);
    logf("WAVersion refreshed to %s", latest->c_str());
  }

  std::unique_ptr<Bridge> bridge(
      new Bridge(lib, clock, random, std::move(folder), std::move(buffer).value()));
  bridge->log_ = lib.newLogger("tirvo-wa", "WARN");
  return bridge;
}

Status Bridge::RestoreAccounts() {
  auto stored = folder_.storedAccounts();
  if (!stored.ok()) return stored.status();
  for (const std::string& identifier : *stored) {
    auto restored = openExisting(identifier);
    if (restored.ok())
      logf("restored account");
    else
      logf("restore failed for an account: %s", restored.message().c_str());
  }
  return Status::Ok();
}

Result<std::shared_ptr<ClientState>> Bridge::openExisting(const std::string& identifier) {
  using R = Result<std::shared_ptr<ClientState>>;
  const std::string storePath = folder_.accountStore(identifier);
  auto container = lib_.openContainer(storePath, log_);
  if (!container.ok()) return R::Error("open container: " + container.message());
  // A failed account keeps nothing open: its container is closed, its client released.
  auto fail = [&](std::string message) {
    (void)(*container)->close();
    return R::Error(std::move(message));
  };
  auto device = (*container)->getFirstDevice();
  if (!device.ok()) return fail("get device: " + device.message());
  if (!*device || !(*device)->hasOwnJid()) return fail("no paired device in " + storePath);

  auto state = std::make_shared<ClientState>();
  state->Phone = identifier;
  state->StorePath = storePath;
  state->Container = *container;
  state->Device = *device;
  state->Client = lib_.newClient(*device, log_);
  state->Client->addEventHandler(EventSet::Account, eventHandler(identifier));
  if (Status s = state->Client->connect(); !s.ok()) return fail("connect: " + s.message());

  std::unique_lock lock(clientsMu_);
  clients_[identifier] = state;
  return state;
}

EventHandler Bridge::eventHandler(const std::string& identifier) {
  return [this, identifier](const ChatEvent& event) {
    if (auto* msg = std::get_if<IncomingMessage>(&event))
      onIncomingMessage(identifier, *msg);
    else if (auto* sync = std::get_if<HistorySync>(&event))
      onHistorySync(identifier, *sync);
  };
}

Result<std::shared_ptr<ClientState>> Bridge::requireClient(const std::string& identifier) {
  std::shared_lock lock(clientsMu_);
  auto it = clients_.find(identifier);
  if (it == clients_.end())
    return Result<std::shared_ptr<ClientState>>::Error("account not connected: " + identifier);
  return it->second;
}

void Bridge::logout(const std::string& identifier) {
  std::shared_ptr<ClientState> state;
  {
    std::unique_lock lock(clientsMu_);
    auto it = clients_.find(identifier);
    if (it != clients_.end()) {
      state = it->second;
      clients_.erase(it);
    }
  }
  if (!state) {
    removeUnconnectedAccount(identifier);
    return;
  }
  // Every step runs whatever the one before it gave; a failed Logout still removes the local
  // credentials.
  (void)state->Client->logout();
  state->Client->disconnect();
  (void)state->Container->close();
  ::unlink(state->StorePath.c_str());
  (void)buffer_->WipeAccount(identifier);
}

// An account whose restore failed (no network at start, for one) is not in the table, yet the
// next start would restore it and buffer its messages again. Its store file and its rows go as a
// connected account's do; the chat service is not told, because that needs a connection, and
// connecting here would hold up every request behind this one.
void Bridge::removeUnconnectedAccount(const std::string& identifier) {
  if (!folder_.holdsAccountStore(identifier)) return;
  if (::unlink(folder_.accountStore(identifier).c_str()) != 0) {
    logf("logout: removing the store of an account that is not connected failed: %s",
         std::strerror(errno));
  } else {
    logf(
        "logout: removed an account that is not connected, locally only; the chat service was "
        "not told");
  }
  (void)buffer_->WipeAccount(identifier);
}

void Bridge::Close() {
  std::unique_lock lock(clientsMu_);
  for (auto& [id, state] : clients_)
    if (state->Client) state->Client->disconnect();
  buffer_->Close();
}

MethodResult Bridge::Dispatch(std::string_view method, const std::optional<std::string>& params) {
  auto decode = [&](std::initializer_list<FieldBinding> fields) {
    return unmarshalParams(params, std::span<const FieldBinding>(fields.begin(), fields.size()));
  };
  if (method == "ping") return std::optional<Json>(Json{{"pong", "ok"}});
  if (method == "pair_start") return fromResult(pairStart());
  if (method == "pair_poll" || method == "pair_cancel") {
    FlowParams p;
    if (Status s = decode({{"flowId", FieldType::String, &p.flowId}}); !s.ok()) return s;
    if (method == "pair_poll") return std::optional<Json>(pairPoll(p.flowId));
    pairCancel(p.flowId);
    return std::optional<Json>();
  }
  if (method == "list_chats" || method == "list_groups" || method == "logout") {
    IdentifierParams p;
    if (Status s = decode({{"identifier", FieldType::String, &p.identifier}}); !s.ok()) return s;
    if (method == "list_chats") return fromResult(listChats(p.identifier));
    if (method == "list_groups") return fromResult(listGroups(p.identifier));
    logout(p.identifier);
    return std::optional<Json>();
  }
  if (method == "fetch_messages") {
    FetchParams p;
    if (Status s = decode({{"identifier", FieldType::String, &p.identifier},
                           {"chat_jid", FieldType::String, &p.chatJid},
                           {"sync_all", FieldType::Bool, &p.syncAll},
                           {"limit", FieldType::Int64, &p.limit}});
        !s.ok())
      return s;
    return fromResult(fetchMessages(p.identifier, p.chatJid, p.syncAll, p.limit));
  }
  if (method == "resolve_lids") {
    ResolveParams p;
    if (Status s = decode({{"identifier", FieldType::String, &p.identifier},
                           {"lids", FieldType::StringList, &p.lids}});
        !s.ok())
      return s;
    return fromResult(resolveLIDs(p.identifier, p.lids));
  }
  if (method == "get_profile_picture") {
    PictureParams p;
    if (Status s = decode(
            {{"identifier", FieldType::String, &p.identifier}, {"jid", FieldType::String, &p.jid}});
        !s.ok())
      return s;
    return fromResult(getProfilePicture(p.identifier, p.jid));
  }
  return Status::Error("unknown method: " + std::string(method));
}

}  // namespace mervane
