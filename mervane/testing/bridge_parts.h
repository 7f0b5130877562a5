// The bridge's parts wired over a data directory as NewBridge wires them, for the tests that
// drive one part through its own interface. The "whatsapp" folder exists and the buffer is open;
// no account is registered, no device identity set and no version looked up.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "account_folder.h"
#include "accounts.h"
#include "chat_library.h"
#include "intake.h"
#include "pairing.h"
#include "queries.h"
#include "shared.h"
#include "store.h"

namespace mervane {

struct BridgeParts {
  BridgeParts(ChatLibrary& lib, Clock& clock, RandomSource& random, const std::string& dataDir)
      : folder(openFolder(dataDir)),
        buffer(openBuffer(folder)),
        intake(*buffer),
        accounts(lib, folder, *buffer, intake, lib.newLogger("tirvo-wa", "WARN")),
        pairing(lib, clock, random, folder, accounts, lib.newLogger("tirvo-wa", "WARN")),
        queries(lib, accounts, *buffer) {}

  AccountFolder folder;
  std::unique_ptr<MessageBuffer> buffer;
  MessageIntake intake;
  AccountTable accounts;
  PairingFlows pairing;
  Queries queries;

 private:
  static AccountFolder openFolder(const std::string& dataDir) {
    AccountFolder folder = AccountFolder::below(dataDir);
    if (Status made = folder.open(); !made.ok()) throw std::runtime_error(made.message());
    return folder;
  }
  static std::unique_ptr<MessageBuffer> openBuffer(const AccountFolder& folder) {
    auto opened = MessageBuffer::Open(folder.reach(AccountFolder::bufferName()));
    if (!opened.ok()) throw std::runtime_error(opened.message());
    return std::move(opened).value();
  }
};

}  // namespace mervane
