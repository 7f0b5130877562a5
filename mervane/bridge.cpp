// Bridge: creation, the account table, logout, shutdown and the method table.
#include "bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "envelope.h"
#include "params.h"
#include "shared.h"

namespace mervane {

namespace {

// A method's result as Dispatch returns it.
MethodResult result(Result<Json> r) {
  if (!r.ok()) return r.status();
  return std::optional<Json>(std::move(r).value());
}
MethodResult noResult() {
  return std::optional<Json>();
}

using Handler = std::function<MethodResult(const std::optional<std::string>& params)>;

// A method whose params are never decoded: any params, whatever their shape, are ignored.
Handler ignoringParams(std::function<MethodResult()> run) {
  return [run = std::move(run)](const std::optional<std::string>&) { return run(); };
}

// A method with the params record P: decoded first, and a decoding failure is the method's
// failure, with nothing run.
template <class P>
Handler withParams(std::function<MethodResult(const P&)> run) {
  return [run = std::move(run)](const std::optional<std::string>& text) -> MethodResult {
    auto params = decodeParams<P>(text);
    if (!params.ok()) return params.status();
    return run(*params);
  };
}

}  // namespace

Bridge::Bridge(ChatLibrary& lib, Clock& clock, RandomSource& random, AccountFolder folder,
               std::unique_ptr<MessageBuffer> buffer)
    : lib_(lib),
      clock_(clock),
      random_(random),
      folder_(std::move(folder)),
      buffer_(std::move(buffer)),
      methods_{
          {"ping", ignoringParams([] {
             return result(Json{{"pong", "ok"}});
           })},
          {"pair_start", ignoringParams([this] { return result(pairStart()); })},
          {"pair_poll", withParams<FlowParams>(
                            [this](const FlowParams& p) { return result(pairPoll(p.flowId)); })},
          {"pair_cancel", withParams<FlowParams>([this](const FlowParams& p) {
             pairCancel(p.flowId);
             return noResult();
           })},
          {"list_chats", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             return result(listChats(p.identifier));
           })},
          {"list_groups", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             return result(listGroups(p.identifier));
           })},
          {"fetch_messages", withParams<FetchParams>([this](const FetchParams& p) {
             return result(fetchMessages(p.identifier, p.chatJid, p.syncAll, p.limit));
           })},
          {"resolve_lids", withParams<ResolveParams>([this](const ResolveParams& p) {
             return result(resolveLIDs(p.identifier, p.lids));
           })},
          {"get_profile_picture", withParams<PictureParams>([this](const PictureParams& p) {
             return result(getProfilePicture(p.identifier, p.jid));
           })},
          {"logout", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             logout(p.identifier);
             return noResult();
           })},
      } {}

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
  for (const Method& m : methods_)
    if (m.name == method) return m.run(params);
  return Status::Error("unknown method: " + std::string(method));
}

}  // namespace mervane
