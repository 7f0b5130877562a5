#include "pairing.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "go_quote.h"
#include "shared.h"

namespace mervane {

namespace {

// How long pair_start waits for the first QR code, and how often it looks.
constexpr std::chrono::milliseconds kFirstQrLimit{5000};
constexpr std::chrono::milliseconds kFirstQrLook{50};

constexpr const char* kFlowNotFound = "flow_not_found_or_expired";

Json pollError(const std::string& message) {
  return Json{{"message", message}, {"status", "error"}};
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The last four ASCII letters and digits of a phone text ("+" and any other character dropped);
// all of them when there are four or fewer.
std::string lastFour(const std::string& phone) {
  std::string kept;
  for (char c : phone)
    if (isAsciiAlnum(c)) kept += c;
  return kept.size() > 4 ? kept.substr(kept.size() - 4) : kept;
}

}  // namespace

PairingFlows::PairingFlows(ChatLibrary& lib, Clock& clock, RandomSource& random,
                           AccountFolder folder, AccountTable& accounts,
                           std::shared_ptr<ChatLogger> log)
    : lib_(lib),
      clock_(clock),
      random_(random),
      folder_(std::move(folder)),
      accounts_(accounts),
      log_(std::move(log)) {}

PairingFlows::~PairingFlows() {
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

std::string PairingFlows::newFlowId() {
  if (auto bytes = random_.read8()) {
    std::string id;
    for (uint8_t b : *bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      id += hex;
    }
    return id;
  }
  return "flow" + std::to_string(clock_.unixNanos());
}

Result<Json> PairingFlows::pairStart() {
  const std::string flowId = newFlowId();
  const std::string storeName = AccountFolder::pairingStoreName(flowId);
  const std::string storePath = folder_.shown(storeName);

  if (Status own = folder_.checkDatabase(storeName); !own.ok())
    return Result<Json>::Error("pair_start: open container: " + own.message());
  // A failed open may leave a file behind; it is not ours to judge, so it stays.
  auto container = lib_.openContainer(folder_.reach(storeName), log_);
  if (!container.ok())
    return Result<Json>::Error("pair_start: open container: " + container.message());

  auto flow = std::make_shared<PairFlow>();
  flow->FlowID = flowId;
  flow->StorePath = storePath;
  flow->Container = *container;
  flow->Device = flow->Container->newDevice();
  flow->Client = lib_.newClient(flow->Device, log_);

  // The channel must be asked for before connecting: the library refuses it afterwards.
  auto qr = flow->Client->getQRChannel();
  if (!qr.ok()) {
    (void)flow->Container->close();
    (void)folder_.remove(storeName);
    return Result<Json>::Error("pair_start: GetQRChannel: " + qr.message());
  }
  flow->Qr = std::shared_ptr<QrChannel>(std::move(*qr));

  flow->Client->addEventHandler(EventSet::Pairing, pairFlowEventHandler(flow));
  if (Status s = flow->Client->connect(); !s.ok()) {
    flow->Qr->cancel();
    (void)flow->Container->close();
    (void)folder_.remove(storeName);
    return Result<Json>::Error("pair_start: Connect: " + s.message());
  }

  {
    std::lock_guard lock(readersMu_);
    // Readers of flows that have ended are joined here, so finished threads do not pile up.
    std::erase_if(readers_, [](QrReader& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    QrReader reader{{}, flow->Qr, done};
    reader.thread = std::thread([this, flow, done] {
      consumeQR(flow);
      done->store(true);
    });
    readers_.push_back(std::move(reader));
  }

  std::string firstQr = waitForFirstQR(*flow, kFirstQrLimit);

  {
    std::lock_guard lock(flowsMu_);
    flows_[flowId] = flow;
  }
  return Json{{"flowId", flowId}, {"qr", firstQr}};
}

// Errors and outcomes recorded before the first code do not end the wait: the host gets its flow
// id either way and learns the outcome from its next poll.
std::string PairingFlows::waitForFirstQR(PairFlow& flow, std::chrono::milliseconds limit) {
  const auto deadline = clock_.now() + limit;
  for (;;) {
    if (clock_.now() >= deadline) return "";
    {
      std::lock_guard lock(flow.mu);
      if (!flow.LastQR.empty()) return flow.LastQR;
    }
    clock_.sleepFor(kFirstQrLook);
  }
}

// The flow's QR reader thread. Logs only the item's event name: a code is a credential for the
// account and never reaches a log line.
void PairingFlows::consumeQR(std::shared_ptr<PairFlow> flow) {
  const char* id = flow->FlowID.c_str();
  for (;;) {
    std::optional<QrItem> item = flow->Qr->next();
    if (!item) {
      logf("pair_flow %s: qr channel closed", id);
      return;
    }
    logf("pair_flow %s: qr event %s", id, goQuote(item->event).c_str());

    bool last = true;
    {
      std::lock_guard lock(flow->mu);
      if (item->event == "code") {
        flow->LastQR = item->code;
        last = false;
      } else if (item->event == "success") {
        flow->Paired = true;
        // The identifier becomes a file name in waDir, so only a user part of digits (a phone
        // number) is taken; anything else leaves the flow without a phone.
        if (item->hasOwnJid && isDigits(item->ownUser)) {
          flow->Phone = "+" + item->ownUser;
          flow->PushName = item->pushName;
        }
      } else if (item->event == "timeout") {
        flow->ErrMsg = "pair_timeout";
      } else if (item->event.starts_with("err-")) {
        flow->ErrMsg = item->event;
      } else {
        last = false;  // "error" items, passkey steps and unknown names change nothing
      }
    }
    if (last) return;
  }
}

// The callback must not own the flow: the flow owns the client, and the client holds the callback
// until the client is released, so a strong reference would keep all three alive for good. An
// event that arrives after the flow is gone is still logged; its error text has nobody to go to.
EventHandler PairingFlows::pairFlowEventHandler(const std::shared_ptr<PairFlow>& flow) {
  return [weak = std::weak_ptr<PairFlow>(flow), flowId = flow->FlowID](const ChatEvent& event) {
    const char* id = flowId.c_str();
    std::string errMsg;
    if (auto* e = std::get_if<TemporaryBanEvent>(&event)) {
      logf("pair_flow %s: TemporaryBan code=%s expire=%s", id, e->code.c_str(), e->expire.c_str());
      errMsg = "temporary_ban: " + e->text;
    } else if (std::holds_alternative<ClientOutdatedEvent>(event)) {
      logf("pair_flow %s: ClientOutdated (WAVersion bump needed)", id);
      errMsg = "client_outdated";
    } else if (std::holds_alternative<QRScannedWithoutMultideviceEvent>(event)) {
      logf("pair_flow %s: QRScannedWithoutMultidevice (enable multi-device on the phone)", id);
      errMsg = "multidevice_required";
    } else if (auto* e = std::get_if<PairSuccessEvent>(&event)) {
      logf("pair_flow %s: PairSuccess id=%s platform=%s business=%s", id, e->id.c_str(),
           e->platform.c_str(), goQuote(e->businessName).c_str());
    } else if (auto* e = std::get_if<PairErrorEvent>(&event)) {
      logf("pair_flow %s: PairError id=%s platform=%s err=%s", id, e->id.c_str(),
           e->platform.c_str(), e->error.c_str());
      errMsg = "pair_error: " + e->error;
    } else if (auto* e = std::get_if<LoggedOutEvent>(&event)) {
      logf("pair_flow %s: LoggedOut onConnect=%s reason=%s", id, e->onConnect ? "true" : "false",
           e->reason.c_str());
      errMsg = "logged_out: reason=" + e->reason;
    } else if (auto* e = std::get_if<StreamErrorEvent>(&event)) {
      logf("pair_flow %s: StreamError code=%s", id, e->code.c_str());
    } else if (std::holds_alternative<DisconnectedEvent>(event)) {
      logf("pair_flow %s: Disconnected", id);
    } else if (auto* e = std::get_if<ConnectFailureEvent>(&event)) {
      logf("pair_flow %s: ConnectFailure reason=%s message=%s", id, e->reason.c_str(),
           goQuote(e->message).c_str());
    }
    if (errMsg.empty()) return;
    std::shared_ptr<PairFlow> flow = weak.lock();
    if (!flow) return;
    // The first error of an event wins; the QR reader's "timeout" and "err-" items overwrite it.
    std::lock_guard lock(flow->mu);
    if (flow->ErrMsg.empty()) flow->ErrMsg = std::move(errMsg);
  };
}

Json PairingFlows::pairPoll(const std::string& flowId) {
  std::shared_ptr<PairFlow> flow;
  {
    std::lock_guard lock(flowsMu_);
    auto it = flows_.find(flowId);
    if (it != flows_.end()) flow = it->second;
  }
  if (!flow) return pollError(kFlowNotFound);

  std::string errMsg, lastQr, phone, pushName;
  bool paired;
  {
    std::lock_guard lock(flow->mu);
    errMsg = flow->ErrMsg;
    lastQr = flow->LastQR;
    paired = flow->Paired;
    phone = flow->Phone;
    pushName = flow->PushName;
  }

  // A failure outranks a pairing recorded beside it.
  if (!errMsg.empty()) {
    dropFlow(flowId, true);
    return pollError(errMsg);
  }
  if (!paired) return Json{{"qr", lastQr}, {"status", "pending"}};

  if (Status s = promoteFlow(*flow, phone); !s.ok()) {
    dropFlow(flowId, true);
    return pollError(s.message());
  }
  std::string jid = phone.substr(1) + "@" + kUserServer;
  std::string displayName = pushName.empty() ? "WhatsApp " + lastFour(phone) : pushName;
  {
    std::lock_guard lock(flowsMu_);
    flows_.erase(flowId);
  }
  return Json{{"displayName", displayName}, {"jid", jid}, {"phone", phone}, {"status", "paired"}};
}

// Turns a paired flow's store into the account's store and registers the account. An account
// already in the table is replaced by the new pairing: the user has just linked this device, and
// keeping the old record would throw the fresh credentials away.
Status PairingFlows::promoteFlow(PairFlow& flow, const std::string& phone) {
  if (phone.empty()) return Status::Error("paired flow has no phone");

  accounts_.disconnect(phone);

  // Nothing reads the channel after "success"; cancelling ends the adapter's forwarder.
  flow.Qr->cancel();
  flow.Client->disconnect();
  (void)flow.Container->close();

  const std::string accountName = AccountFolder::accountStoreName(phone);
  if (Status moved = folder_.rename(AccountFolder::pairingStoreName(flow.FlowID), accountName);
      !moved.ok()) {
    return Status::Error("rename store: rename " + flow.StorePath + " " +
                         folder_.shown(accountName) + ": " + moved.message());
  }
  if (auto opened = accounts_.openExisting(phone); !opened.ok())
    return Status::Error("re-open paired account: " + opened.message());
  return Status::Ok();
}

void PairingFlows::dropFlow(const std::string& flowId, bool removeStore) {
  std::shared_ptr<PairFlow> flow;
  {
    std::lock_guard lock(flowsMu_);
    auto it = flows_.find(flowId);
    if (it == flows_.end()) return;
    flow = it->second;
    flows_.erase(it);
  }
  flow->Qr->cancel();
  flow->Client->disconnect();
  (void)flow->Container->close();
  // A store already gone, or any other failure, is ignored.
  if (removeStore) (void)folder_.remove(AccountFolder::pairingStoreName(flowId));
}

void PairingFlows::pairCancel(const std::string& flowId) {
  dropFlow(flowId, true);
}

}  // namespace mervane
