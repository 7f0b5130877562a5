#include "accounts.h"

#include <mutex>
#include <variant>

namespace mervane {

AccountTable::AccountTable(ChatLibrary& lib, AccountFolder folder, MessageBuffer& buffer,
                           MessageIntake& intake, std::shared_ptr<ChatLogger> log)
    : lib_(lib),
      folder_(std::move(folder)),
      buffer_(buffer),
      intake_(intake),
      log_(std::move(log)) {}

Status AccountTable::RestoreAccounts() {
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

Result<std::shared_ptr<ClientState>> AccountTable::openExisting(const std::string& identifier) {
  using R = Result<std::shared_ptr<ClientState>>;
  const std::string storeName = AccountFolder::accountStoreName(identifier);
  const std::string storePath = folder_.shown(storeName);
  // Another user's file would get this account's keys, and could hand it theirs; a link could
  // lead anywhere.
  if (Status own = folder_.checkDatabase(storeName); !own.ok())
    return R::Error("open container: " + own.message());
  auto container = lib_.openContainer(folder_.reach(storeName), log_);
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

EventHandler AccountTable::eventHandler(const std::string& identifier) {
  return [&intake = intake_, identifier](const ChatEvent& event) {
    if (auto* msg = std::get_if<IncomingMessage>(&event))
      intake.onIncomingMessage(identifier, *msg);
    else if (auto* sync = std::get_if<HistorySync>(&event))
      intake.onHistorySync(identifier, *sync);
  };
}

Result<std::shared_ptr<ClientState>> AccountTable::requireClient(const std::string& identifier) {
  std::shared_lock lock(clientsMu_);
  auto it = clients_.find(identifier);
  if (it == clients_.end())
    return Result<std::shared_ptr<ClientState>>::Error("account not connected: " + identifier);
  return it->second;
}

std::shared_ptr<ClientState> AccountTable::takeOut(const std::string& identifier) {
  std::unique_lock lock(clientsMu_);
  auto it = clients_.find(identifier);
  if (it == clients_.end()) return nullptr;
  std::shared_ptr<ClientState> state = std::move(it->second);
  clients_.erase(it);
  return state;
}

void AccountTable::disconnect(const std::string& identifier) {
  if (std::shared_ptr<ClientState> state = takeOut(identifier)) {
    state->Client->disconnect();
    (void)state->Container->close();
  }
}

void AccountTable::logout(const std::string& identifier) {
  std::shared_ptr<ClientState> state = takeOut(identifier);
  if (!state) {
    removeUnconnectedAccount(identifier);
    return;
  }
  // Every step runs whatever the one before it gave; a failed Logout still removes the local
  // credentials.
  (void)state->Client->logout();
  state->Client->disconnect();
  (void)state->Container->close();
  (void)folder_.remove(AccountFolder::accountStoreName(identifier));
  (void)buffer_.WipeAccount(identifier);
}

// An account whose restore failed (no network at start, for one) is not in the table, yet the
// next start would restore it and buffer its messages again. Its store file and its rows go as a
// connected account's do; the chat service is not told, because that needs a connection, and
// connecting here would hold up every request behind this one.
void AccountTable::removeUnconnectedAccount(const std::string& identifier) {
  if (!folder_.holdsAccountStore(identifier)) return;
  if (Status removed = folder_.remove(AccountFolder::accountStoreName(identifier)); !removed.ok()) {
    logf("logout: removing the store of an account that is not connected failed: %s",
         removed.message().c_str());
  } else {
    logf(
        "logout: removed an account that is not connected, locally only; the chat service was "
        "not told");
  }
  (void)buffer_.WipeAccount(identifier);
}

void AccountTable::Close() {
  std::unique_lock lock(clientsMu_);
  for (auto& [id, state] : clients_)
    if (state->Client) state->Client->disconnect();
  buffer_.Close();
}

}  // namespace mervane
