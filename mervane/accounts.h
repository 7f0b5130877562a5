// AccountTable: the bridge's linked accounts, one connected chat-library client per account, keyed
// by the account identifier ("+" and the phone number's digits, also the base name of the
// account's device store). It reconnects the stored accounts at start, opens an account for a
// pairing that succeeded, looks accounts up for the requests, logs them out and disconnects them
// at exit. Each account's client hands its messages and history-sync batches to the intake.
//
// Threading: RestoreAccounts, openExisting, disconnect, logout and Close run on the main thread,
// one at a time; requireClient may run on any thread. The chat library calls each account's event
// callback on threads of its own; the callback touches only the intake. clientsMu_ is held only
// while clients_ is read or changed (and, by Close, across the disconnects and the buffer's
// close); never while another lock is taken.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "account_folder.h"
#include "chat_library.h"
#include "intake.h"
#include "shared.h"
#include "store.h"

namespace mervane {

// One registered account. Never changed after it enters the table.
struct ClientState {
  std::string Phone;  // the account identifier, "+" and digits
  std::string StorePath;
  std::shared_ptr<DeviceContainer> Container;
  std::shared_ptr<ChatDevice> Device;
  std::shared_ptr<ChatClient> Client;
};

class AccountTable {
 public:
  // The table starts empty. `log` is handed to every container and client it opens. The folder,
  // buffer and intake must outlive the table.
  AccountTable(ChatLibrary& lib, AccountFolder folder, MessageBuffer& buffer, MessageIntake& intake,
               std::shared_ptr<ChatLogger> log);
  AccountTable(const AccountTable&) = delete;
  AccountTable& operator=(const AccountTable&) = delete;

  // Reopens and connects every account store of the folder, in name order, logging each outcome;
  // an account that fails stays out until the next start. Fails only when the folder cannot be
  // listed.
  Status RestoreAccounts();

  // Opens the account's store, reads its paired device, connects a client and registers it (a
  // record already under that identifier is replaced without being disconnected). Failure: "open
  // container: ", "get device: ", "no paired device in <path>" or "connect: " and the cause; the
  // table is unchanged, the store file stays, and nothing opened for the attempt stays open.
  Result<std::shared_ptr<ClientState>> openExisting(const std::string& identifier);

  // The registered account. Failure: "account not connected: " + identifier.
  Result<std::shared_ptr<ClientState>> requireClient(const std::string& identifier);

  // Takes the account out of the table, disconnects its client and closes its store; the store
  // file stays. An identifier not in the table is no error.
  void disconnect(const std::string& identifier);

  // Takes the account out of the table, unlinks it at the chat service, and deletes its store file
  // and buffered rows; every failure is ignored. An identifier not in the table that names a store
  // RestoreAccounts would take loses its file and rows without the service being told.
  void logout(const std::string& identifier);

  // Disconnects every account (the records stay) and closes the buffer.
  void Close();

 private:
  // The account's record, taken out of the table; null when it is not there.
  std::shared_ptr<ClientState> takeOut(const std::string& identifier);
  void removeUnconnectedAccount(const std::string& identifier);
  // The callback the account's client calls for every event.
  EventHandler eventHandler(const std::string& identifier);

  ChatLibrary& lib_;
  const AccountFolder folder_;
  MessageBuffer& buffer_;
  MessageIntake& intake_;
  const std::shared_ptr<ChatLogger> log_;

  std::shared_mutex clientsMu_;
  std::map<std::string, std::shared_ptr<ClientState>> clients_;  // guarded by clientsMu_
};

}  // namespace mervane
