/*
 * Builds the bridge's parts in dependency order and routes each host method, by name, to a handler
 * that decodes its params, calls the pairing flows, the account table or the queries, and wraps
 * the outcome as a MethodResult. NewBridge prepares the folder, the buffer and the library's
 * identity and version before the private constructor runs. Members are initialized in declaration
 * order, so buffer_ owns the buffer before intake_, accounts_ and queries_ are handed *buffer_.
 * The method table is built once, and its handlers capture this.
 */
#include "bridge.h"

#include <chrono>

#include "params.h"

namespace mervane {

namespace {

// A method's result as Dispatch returns it.
MethodResult result(Result<Json> r) {
  // A failure keeps its status unchanged; a success becomes a present Json, so the reply carries a
  // result.
  if (!r.ok()) return r.status();
  return std::optional<Json>(std::move(r).value());
}
// Success with nothing to return, for methods that only act (pair_cancel, logout).
MethodResult noResult() {
  return std::optional<Json>();
}

using Handler = std::function<MethodResult(const std::optional<std::string>& params)>;

// A method whose params are never decoded: any params, whatever their shape, are ignored.
Handler ignoringParams(std::function<MethodResult()> run) {
  // The params text is dropped unread, so ping with "[1,2]" still answers {"pong":"ok"}.
  return [run = std::move(run)](const std::optional<std::string>&) { return run(); };
}

// A method with the params record P: decoded first, and a decoding failure is the method's
// failure, with nothing run.
template <class P>
Handler withParams(std::function<MethodResult(const P&)> run) {
  return [run = std::move(run)](const std::optional<std::string>& text) -> MethodResult {
    // Absent params are passed on as nullopt too; the tests show that absent or "null" params
    // decode to zero values, such as an empty flowId or identifier, which the method then handles
    // its own way.
    auto params = decodeParams<P>(text);
    // Returning early means run never sees a record that failed to decode, e.g. fetch_messages
    // with "[]" or a limit of 2.5.
    if (!params.ok()) return params.status();
    return run(*params);
  };
}

}  // namespace

// Private: only NewBridge builds a Bridge, after the folder and buffer checks have passed;
// pairing_ and queries_ take accounts_, which is constructed before them.
Bridge::Bridge(ChatLibrary& lib, Clock& clock, RandomSource& random, const AccountFolder& folder,
               std::unique_ptr<MessageBuffer> buffer, std::shared_ptr<ChatLogger> log)
    : buffer_(std::move(buffer)),
      intake_(*buffer_),
      accounts_(lib, folder, *buffer_, intake_, log),
      pairing_(lib, clock, random, folder, accounts_, log),
      queries_(lib, accounts_, *buffer_),
      methods_{
          {"ping", ignoringParams([] {
             return result(Json{{"pong", "ok"}});
           })},
          {"pair_start", ignoringParams([this] { return result(pairing_.pairStart()); })},
          {"pair_poll", withParams<FlowParams>([this](const FlowParams& p) {
             return result(pairing_.pairPoll(p.flowId));
           })},
          {"pair_cancel", withParams<FlowParams>([this](const FlowParams& p) {
             // Unknown or never-issued flow ids still succeed with no result.
             pairing_.pairCancel(p.flowId);
             return noResult();
           })},
          {"list_chats", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             return result(queries_.listChats(p.identifier));
           })},
          {"list_groups", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             return result(queries_.listGroups(p.identifier));
           })},
          {"fetch_messages", withParams<FetchParams>([this](const FetchParams& p) {
             return result(queries_.fetchMessages(p.identifier, p.chatJid, p.syncAll, p.limit));
           })},
          {"resolve_lids", withParams<ResolveParams>([this](const ResolveParams& p) {
             return result(queries_.resolveLIDs(p.identifier, p.lids));
           })},
          {"get_profile_picture", withParams<PictureParams>([this](const PictureParams& p) {
             return result(queries_.getProfilePicture(p.identifier, p.jid));
           })},
          {"logout", withParams<IdentifierParams>([this](const IdentifierParams& p) {
             // logout returns nothing here, so the method always succeeds with no result.
             accounts_.logout(p.identifier);
             return noResult();
           })},
      } {}

Result<std::unique_ptr<Bridge>> Bridge::NewBridge(ChatLibrary& lib, Clock& clock,
                                                  RandomSource& random,
                                                  const std::string& dataDir) {
  AccountFolder folder = AccountFolder::below(dataDir);
  // A file named "whatsapp" in dataDir fails here, as "mkdir <folder>: Not a directory".
  if (Status s = folder.open(); !s.ok())
    return Result<std::unique_ptr<Bridge>>::Error("mkdir " + folder.path() + ": " + s.message());
  // Before any file in the folder is opened or made (see makePrivate): only a folder that is this
  // user's alone may hold the accounts' keys and the user's messages.
  const AccountFolder::Tightening tightening = folder.makePrivate();
  // Each failure to tighten a single entry is only logged; only the status of the folder itself
  // stops start-up.
  for (const std::string& failure : tightening.failures) logf("%s", failure.c_str());
  if (!tightening.folder.ok())
    return Result<std::unique_ptr<Bridge>>::Error(tightening.folder.message());
  if (tightening.changed)
    logf("tightened %s: other local users could read it; the folder is now 0700 and its files 0600",
         folder.path().c_str());

  const std::string bufferName = AccountFolder::bufferName();
  // Checked before Open, so a buffer path that is not a regular file, such as a directory, fails
  // with the checker's message under the "open message buffer: " prefix.
  if (Status own = folder.checkDatabase(bufferName); !own.ok())
    return Result<std::unique_ptr<Bridge>>::Error("open message buffer: " + own.message());
  auto buffer = MessageBuffer::Open(folder.reach(bufferName));
  if (!buffer.ok())
    return Result<std::unique_ptr<Bridge>>::Error("open message buffer: " + buffer.message());

  // The identity the phone shows for the linked device.
  DeviceProps props{"Chrome (Mac OS)", 1, {130, 0, 6723, 91}};
  (void)lib.setDeviceProps(props);

  // A five-second limit; the library receives it as 5000 ms.
  auto latest = lib.getLatestVersion(std::chrono::seconds(5));
  if (!latest.ok()) {
    // The library keeps the version it already has, and start-up goes on.
    logf("GetLatestVersion failed (%s), keeping bundled %s", latest.message().c_str(),
         lib.waVersion().c_str());
  } else {
    (void)lib.setWAVersion(*latest);
    logf("WAVersion refreshed to %s", latest->c_str());
  }

  // new rather than make_unique, since the constructor is private; the one logger is shared by the
  // account table and the pairing flows.
  return std::unique_ptr<Bridge>(new Bridge(lib, clock, random, folder, std::move(buffer).value(),
                                            lib.newLogger("tirvo-wa", "WARN")));
}

Status Bridge::RestoreAccounts() {
  return accounts_.RestoreAccounts();
}

MethodResult Bridge::Dispatch(std::string_view method, const std::optional<std::string>& params) {
  // A linear scan with an exact, case-sensitive comparison: "PING" and "" both end up as unknown
  // methods.
  for (const Method& m : methods_)
    if (m.name == method) return m.run(params);
  return Status::Error("unknown method: " + std::string(method));
}

void Bridge::Close() {
  accounts_.Close();
}

}  // namespace mervane
