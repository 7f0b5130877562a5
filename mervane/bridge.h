// Bridge: the chat bridge's one manager, created at start-up and never replaced. It sets the
// account folder and the message buffer up, wires the account table, the pairing flows, the
// message intake and the queries together, and answers the host's methods through Dispatch.
//
// Threading: NewBridge, RestoreAccounts, Dispatch and Close run on the main thread, one at a time.
// The parts keep their own threading rules (accounts.h, pairing.h, intake.h, queries.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_folder.h"
#include "accounts.h"
#include "chat_library.h"
#include "envelope.h"
#include "intake.h"
#include "pairing.h"
#include "queries.h"
#include "shared.h"
#include "store.h"

namespace mervane {

// A method's outcome: a result (nullopt = none, the reply carries only "id") or a failure.
using MethodResult = Result<std::optional<Json>>;

class Bridge {
 public:
  // Creates the "whatsapp" folder below dataDir (mode 0700), takes away what group and others
  // may do with it and its files (logged once when it changes anything; a failure is only
  // logged), opens the buffer, sets the device identity and refreshes the web-client version (a
  // failed lookup is only logged). Failure: "mkdir <folder>: <cause>" or "open message buffer:
  // <cause>".
  static Result<std::unique_ptr<Bridge>> NewBridge(ChatLibrary& lib, Clock& clock,
                                                   RandomSource& random,
                                                   const std::string& dataDir);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Reopens and connects every stored account; fails only when the folder cannot be listed.
  Status RestoreAccounts();
  // Runs one method, chosen by the exact name. params is the params member's text, nullopt when
  // absent. Failure: "unknown method: " + method, the params decoder's message, or the method's.
  MethodResult Dispatch(std::string_view method, const std::optional<std::string>& params);
  // Disconnects every account and closes the buffer.
  void Close();

 private:
  Bridge(ChatLibrary& lib, Clock& clock, RandomSource& random, const AccountFolder& folder,
         std::unique_ptr<MessageBuffer> buffer, std::shared_ptr<ChatLogger> log);

  // One method of the host's protocol: its name and its handler.
  struct Method {
    std::string_view name;
    std::function<MethodResult(const std::optional<std::string>& params)> run;
  };

  std::unique_ptr<MessageBuffer> buffer_;
  MessageIntake intake_;
  AccountTable accounts_;
  PairingFlows pairing_;
  Queries queries_;
  const std::vector<Method> methods_;  // the method table of Dispatch
};

}  // namespace mervane
