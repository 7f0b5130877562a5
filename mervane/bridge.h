// Bridge: the chat bridge's one manager. It owns the "whatsapp" directory, the message buffer,
// the account table (one connected client per linked account) and the pairing-flow table, and
// answers the host's methods through Dispatch.
//
// Threading: Dispatch, the pairing operations, the queries, RestoreAccounts and Close run on the
// main thread, one at a time. onIncomingMessage and onHistorySync run on the chat library's
// threads; they touch only the buffer and stderr. Locks: clientsMu_ guards clients_, flowsMu_
// guards flows_, each PairFlow's mu guards its mutable fields. No lock is held while another is
// taken, nor while calling the chat library, touching files or logging.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_folder.h"
#include "chat_library.h"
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

// One pairing attempt. Shared by the flow table and its QR reader; its event handler only refers
// to it (the flow owns the client that holds the handler).
struct PairFlow {
  // Set before the flow is shared, then fixed; read without mu.
  std::string FlowID;
  std::string StorePath;
  std::shared_ptr<DeviceContainer> Container;
  std::shared_ptr<ChatDevice> Device;
  std::shared_ptr<ChatClient> Client;
  std::shared_ptr<QrChannel> Qr;  // cancel() ends the flow's QR context

  std::mutex mu;  // guards the fields below
  std::string LastQR;
  bool Paired = false;
  std::string Phone;
  std::string PushName;
  std::string ErrMsg;
};

using Json = nlohmann::json;
// A method's outcome: a result (nullopt = none, the reply carries only "id") or a failure.
using MethodResult = Result<std::optional<Json>>;

class Bridge {
 public:
  // Creates waDir (mode 0755), opens the buffer, sets the device identity and refreshes the
  // web-client version. Failure: "mkdir <waDir>: <cause>" or "open message buffer: <cause>".
  static Result<std::unique_ptr<Bridge>> NewBridge(ChatLibrary& lib, Clock& clock,
                                                   RandomSource& random,
                                                   const std::string& dataDir);
  ~Bridge();

  // Reopens and connects every stored account; fails only when waDir cannot be listed.
  Status RestoreAccounts();
  // Runs one method. params is the params member's text, nullopt when absent.
  MethodResult Dispatch(std::string_view method, const std::optional<std::string>& params);
  // Disconnects every account and closes the buffer.
  void Close();

  // Accounts.
  Result<std::shared_ptr<ClientState>> openExisting(const std::string& identifier);
  Result<std::shared_ptr<ClientState>> requireClient(const std::string& identifier);
  // Takes the account out of the table, unlinks it at the chat service, and deletes its store
  // file and buffered rows; every failure is ignored. An identifier not in the table that names a
  // store start-up would restore loses its file and rows without the service being told.
  void logout(const std::string& identifier);

  // Pairing.
  Result<Json> pairStart();
  Json pairPoll(const std::string& flowId);
  void pairCancel(const std::string& flowId);

  // Incoming messages (library threads).
  void onIncomingMessage(const std::string& identifier, const IncomingMessage& evt);
  void onHistorySync(const std::string& identifier, const HistorySync& evt);

  // Queries.
  Result<Json> listChats(const std::string& identifier);
  Result<Json> listGroups(const std::string& identifier);
  Result<Json> fetchMessages(const std::string& identifier, const std::string& chatJid,
                             bool syncAll, int64_t limit);
  Result<Json> resolveLIDs(const std::string& identifier, const std::vector<std::string>& lids);
  Result<Json> getProfilePicture(const std::string& identifier, const std::string& jid);

  const std::string& waDir() const { return folder_.path(); }
  MessageBuffer& buffer() { return *buffer_; }

 private:
  Bridge(ChatLibrary& lib, Clock& clock, RandomSource& random, AccountFolder folder,
         std::unique_ptr<MessageBuffer> buffer);

  EventHandler eventHandler(const std::string& identifier);
  EventHandler pairFlowEventHandler(const std::shared_ptr<PairFlow>& flow);
  void consumeQR(std::shared_ptr<PairFlow> flow);
  std::string waitForFirstQR(PairFlow& flow, std::chrono::milliseconds limit);
  std::string newFlowId();
  Status promoteFlow(PairFlow& flow, const std::string& phone);
  void dropFlow(const std::string& flowId, bool removeStore);
  void removeUnconnectedAccount(const std::string& identifier);

  // One method of the host's protocol: its exact, case-sensitive name and its handler.
  using MethodHandler = std::function<MethodResult(const std::optional<std::string>& params)>;
  struct Method {
    std::string_view name;
    MethodHandler run;
  };

  ChatLibrary& lib_;
  Clock& clock_;
  RandomSource& random_;
  const AccountFolder folder_;
  std::unique_ptr<MessageBuffer> buffer_;
  std::shared_ptr<ChatLogger> log_;

  std::shared_mutex clientsMu_;
  std::map<std::string, std::shared_ptr<ClientState>> clients_;  // guarded by clientsMu_

  std::mutex flowsMu_;
  std::map<std::string, std::shared_ptr<PairFlow>> flows_;  // guarded by flowsMu_

  // One QR reader thread. It holds its flow until it ends; `qr` only lets the destructor cancel
  // the channel of a reader still running.
  struct QrReader {
    std::thread thread;
    std::weak_ptr<QrChannel> qr;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its last step
  };
  // Finished readers are joined by the next pairStart; the destructor cancels the channels of the
  // others and joins them all.
  std::mutex readersMu_;
  std::vector<QrReader> readers_;  // guarded by readersMu_

  const std::vector<Method> methods_;  // the method table of Dispatch
};

}  // namespace mervane
