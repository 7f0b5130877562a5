// PairingFlows: the QR pairing attempts ("pair_start", "pair_poll", "pair_cancel"). Each attempt
// has a temporary device store in the account folder and a client of its own, fed by a QR reader
// thread and the client's event callback, and polled by the host until it pairs or fails; a paired
// attempt becomes an account of the AccountTable.
//
// Threading: pairStart, pairPoll and pairCancel run on the main thread, one at a time; the QR
// readers and the library's event callbacks run on threads of their own. flowsMu_ is held only
// around one operation on flows_, a flow's mu only around its mutable fields, readersMu_ only
// around readers_; none is held while another is taken, nor while calling the chat library or the
// account table, touching files, logging or sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_folder.h"
#include "accounts.h"
#include "chat_library.h"
#include "envelope.h"
#include "shared.h"

namespace mervane {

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

class PairingFlows {
 public:
  // No flow at first. `log` is handed to every container and client of an attempt. The clock times
  // the wait for the first code; the random source makes flow ids. accounts must outlive this.
  PairingFlows(ChatLibrary& lib, Clock& clock, RandomSource& random, AccountFolder folder,
               AccountTable& accounts, std::shared_ptr<ChatLogger> log);
  // Cancels the QR channels of the readers still running and joins every reader. (The process
  // leaves with _exit; this orderly end serves tests, which must not leave readers behind.)
  ~PairingFlows();
  PairingFlows(const PairingFlows&) = delete;
  PairingFlows& operator=(const PairingFlows&) = delete;

  // Starts an attempt and waits up to 5 s for its first QR code: {"flowId", "qr"} ("qr" is "" when
  // none came). Failure: "pair_start: " + "open container: ", "GetQRChannel: " or "Connect: " and
  // the cause; nothing of the attempt is kept.
  Result<Json> pairStart();
  // The flow's state: {"status":"pending","qr"}, {"status":"paired","jid","phone","displayName"}
  // (the flow's store is then the account's, registered in the account table) or
  // {"status":"error","message"}; a paired or failed flow is gone afterwards.
  Json pairPoll(const std::string& flowId);
  // Ends the flow and deletes its store; an unknown flow id is no error.
  void pairCancel(const std::string& flowId);

 private:
  EventHandler pairFlowEventHandler(const std::shared_ptr<PairFlow>& flow);
  void consumeQR(std::shared_ptr<PairFlow> flow);
  std::string waitForFirstQR(PairFlow& flow, std::chrono::milliseconds limit);
  std::string newFlowId();
  Status promoteFlow(PairFlow& flow, const std::string& phone);
  void dropFlow(const std::string& flowId, bool removeStore);

  ChatLibrary& lib_;
  Clock& clock_;
  RandomSource& random_;
  const AccountFolder folder_;
  AccountTable& accounts_;
  const std::shared_ptr<ChatLogger> log_;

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
};

}  // namespace mervane
