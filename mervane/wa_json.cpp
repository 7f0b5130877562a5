/*
 * Turns the Go adapter's JSON payloads into the chat-library structs. Every public decoder runs
 * its lambda through decode, which parses the whole text with nlohmann::json and turns any thrown
 * exception into an error Result, so the readers below may throw freely. The field readers all go
 * through member, which treats a non-object, an absent key and a null value alike. Missing data
 * therefore reads as "", false or 0, while a present value of the wrong JSON type throws from
 * get<> and fails the whole decode.
 */
#include "wa_json.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

namespace mervane::wa_json {
namespace {

using Json = nlohmann::json;

// The member k of o when present and not null.
const Json* member(const Json& o, const char* k) {
  // A non-object gives nullptr rather than throwing, so str(j, "text") on a JSON string or number
  // gives "" instead of an error.
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? m->get<std::string>() : std::string();
}

// str, boolean, i64 and u64 share one rule: only a present value of a matching JSON type is read,
// so {"from_me":"yes"} throws and fails the decode rather than reading as false.
bool boolean(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? m->get<bool>() : false;
}

int64_t i64(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? m->get<int64_t>() : 0;
}

uint64_t u64(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? m->get<uint64_t>() : 0;
}

// A top-level list; null is empty (Go writes a nil slice as null).
const Json& list(const Json& j) {
  // kEmpty is a function-local static so the returned reference stays valid after the call; a
  // local would dangle.
  static const Json kEmpty = Json::array();
  if (j.is_null()) return kEmpty;
  // Anything but null or an array throws, so decodeGroups("{}") fails with "wa_json: groups: not
  // an array".
  if (!j.is_array()) throw std::runtime_error("not an array");
  return j;
}

// The array member k; absent or null is empty.
const Json& array(const Json& o, const char* k) {
  static const Json kEmpty = Json::array();
  const Json* m = member(o, k);
  if (!m) return kEmpty;
  if (!m->is_array()) throw std::runtime_error(std::string("member \"") + k + "\" is not an array");
  return *m;
}

Jid jid(const Json& j) {
  if (j.is_null()) return Jid{};
  return Jid{str(j, "text"), str(j, "user"), str(j, "server")};
}

Jid jidMember(const Json& o, const char* k) {
  const Json* m = member(o, k);
  return m ? jid(*m) : Jid{};
}

// Keeps presence apart from content: an absent or null k gives nullopt, while a present object
// without inner, e.g. {"image":{}}, gives an engaged "" caption.
std::optional<std::string> textOf(const Json& o, const char* k, const char* inner) {
  const Json* m = member(o, k);
  if (!m) return std::nullopt;
  return str(*m, inner);
}

std::optional<MessageContent> content(const Json& o, const char* k) {
  const Json* m = member(o, k);
  if (!m) return std::nullopt;
  const Json& c = *m;
  MessageContent out;
  // conversation is read directly, so a present "" stays an engaged empty string, distinct from an
  // absent member.
  if (const Json* x = member(c, "conversation")) out.conversation = x->get<std::string>();
  out.extendedText = textOf(c, "extended_text", "text");
  out.imageCaption = textOf(c, "image", "caption");
  out.videoCaption = textOf(c, "video", "caption");
  // A present audio object sets audioPtt, to false when ptt is missing; an absent one leaves it
  // unset.
  if (const Json* x = member(c, "audio")) out.audioPtt = boolean(*x, "ptt");
  if (const Json* x = member(c, "document")) {
    out.document = MessageContent::Document{str(*x, "caption"), str(*x, "file_name")};
  }
  // These kinds carry no fields, so only presence counts: {} sets the flag, null or absence does
  // not.
  out.sticker = member(c, "sticker") != nullptr;
  out.contact = member(c, "contact") != nullptr;
  out.location = member(c, "location") != nullptr;
  out.reactionText = textOf(c, "reaction", "text");
  out.pollName = textOf(c, "poll_creation", "name");
  return out;
}

IncomingMessage message(const Json& o) {
  IncomingMessage m;
  m.id = str(o, "id");
  m.chat = jidMember(o, "chat");
  m.sender = jidMember(o, "sender");
  m.fromMe = boolean(o, "from_me");
  // Message timestamps are read signed (negative values pass), while history timestamps below are
  // read unsigned so values up to UINT64_MAX survive.
  m.timestamp = i64(o, "ts");
  m.message = content(o, "msg");
  return m;
}

HistorySync historySync(const Json& o) {
  HistorySync h;
  h.hasData = boolean(o, "has_data");
  h.syncType = str(o, "sync_type");
  for (const Json& c : array(o, "conversations")) {
    HistoryConversation conv;
    conv.id = str(c, "id");
    for (const Json& e : array(c, "messages")) {
      HistoryEntry entry;
      entry.keyId = str(e, "key_id");
      entry.fromMe = boolean(e, "from_me");
      entry.timestamp = u64(e, "ts");
      entry.participant = str(e, "participant");
      entry.message = content(e, "msg");
      conv.messages.push_back(std::move(entry));
    }
    h.conversations.push_back(std::move(conv));
  }
  return h;
}

// Parses json and applies f to the value; any failure becomes "wa_json: <what>: <why>".
template <class T, class F>
Result<T> decode(const char* what, std::string_view json, F&& f) {
  // Parse errors, type errors from get and the runtime_errors of list and array all derive from
  // std::exception and land here; e.g. decodeEvent(MV_EV_MESSAGE, "{") gives an error starting
  // "wa_json: event: ".
  try {
    Json j = Json::parse(json.begin(), json.end());
    return Result<T>(f(j));
  } catch (const std::exception& e) {
    return Result<T>::Error(std::string("wa_json: ") + what + ": " + e.what());
  }
}

}  // namespace

Result<Jid> decodeJid(std::string_view json) {
  return decode<Jid>("jid", json, [](const Json& j) { return jid(j); });
}

Result<ChatEvent> decodeEvent(uint32_t kind, std::string_view json) {
  // Kinds are screened before parsing and compared exactly, so 2048, or a combined mask such as
  // MV_EV_MESSAGE | MV_EV_HISTORY_SYNC, gives an UnknownEvent even when the payload is not JSON.
  switch (kind) {
    case MV_EV_MESSAGE:
    case MV_EV_HISTORY_SYNC:
    case MV_EV_PAIR_SUCCESS:
    case MV_EV_PAIR_ERROR:
    case MV_EV_TEMPORARY_BAN:
    case MV_EV_CLIENT_OUTDATED:
    case MV_EV_QR_NO_MULTIDEVICE:
    case MV_EV_LOGGED_OUT:
    case MV_EV_STREAM_ERROR:
    case MV_EV_DISCONNECTED:
    case MV_EV_CONNECT_FAILURE:
      break;
    default:
      return ChatEvent(UnknownEvent{"kind " + std::to_string(kind)});
  }
  return decode<ChatEvent>("event", json, [kind](const Json& o) -> ChatEvent {
    switch (kind) {
      case MV_EV_MESSAGE:
        return message(o);
      case MV_EV_HISTORY_SYNC:
        return historySync(o);
      case MV_EV_PAIR_SUCCESS:
        return PairSuccessEvent{str(o, "id"), str(o, "platform"), str(o, "business_name")};
      case MV_EV_PAIR_ERROR:
        return PairErrorEvent{str(o, "id"), str(o, "platform"), str(o, "error")};
      case MV_EV_TEMPORARY_BAN:
        return TemporaryBanEvent{str(o, "code"), str(o, "expire"), str(o, "text")};
      case MV_EV_CLIENT_OUTDATED:
        return ClientOutdatedEvent{};
      case MV_EV_QR_NO_MULTIDEVICE:
        return QRScannedWithoutMultideviceEvent{};
      case MV_EV_LOGGED_OUT:
        return LoggedOutEvent{boolean(o, "on_connect"), str(o, "reason")};
      case MV_EV_STREAM_ERROR:
        return StreamErrorEvent{str(o, "code")};
      case MV_EV_DISCONNECTED:
        return DisconnectedEvent{};
      // Only MV_EV_CONNECT_FAILURE reaches this branch, because the first switch already returned
      // for every unlisted kind.
      default:  // MV_EV_CONNECT_FAILURE
        return ConnectFailureEvent{str(o, "reason"), str(o, "message")};
    }
  });
}

Result<QrItem> decodeQrItem(std::string_view json) {
  return decode<QrItem>("qr item", json, [](const Json& o) {
    QrItem q;
    q.event = str(o, "event");
    q.code = str(o, "code");
    q.error = str(o, "error");
    q.hasOwnJid = boolean(o, "has_own_jid");
    q.ownUser = str(o, "own_user");
    q.pushName = str(o, "push_name");
    return q;
  });
}

Result<DeviceInfo> decodeDevice(std::string_view json) {
  return decode<DeviceInfo>("device", json, [](const Json& o) {
    DeviceInfo d;
    // member drops a null jid, so both {"jid":null} and a missing jid leave d.jid as nullopt,
    // meaning no paired device.
    if (const Json* j = member(o, "jid")) d.jid = jid(*j);
    d.pushName = str(o, "push_name");
    return d;
  });
}

Result<std::vector<Contact>> decodeContacts(std::string_view json) {
  return decode<std::vector<Contact>>("contacts", json, [](const Json& j) {
    std::vector<Contact> out;
    // A top-level null, Go's nil slice, gives an empty vector; any other non-array fails.
    for (const Json& c : list(j)) {
      out.push_back(Contact{jidMember(c, "jid"), boolean(c, "found"), str(c, "full_name"),
                            str(c, "push_name"), str(c, "business_name")});
    }
    return out;
  });
}

Result<std::vector<GroupInfo>> decodeGroups(std::string_view json) {
  return decode<std::vector<GroupInfo>>("groups", json, [](const Json& j) {
    std::vector<GroupInfo> out;
    for (const Json& g : list(j)) {
      GroupInfo info{jidMember(g, "jid"), str(g, "name"), str(g, "topic"), {}};
      for (const Json& p : array(g, "participants")) {
        info.participants.push_back(GroupParticipant{
            jidMember(p, "jid"), jidMember(p, "phone_number"), jidMember(p, "lid"),
            boolean(p, "is_admin"), boolean(p, "is_superadmin"), str(p, "display_name")});
      }
      out.push_back(std::move(info));
    }
    return out;
  });
}

Result<std::optional<std::string>> decodePicture(std::string_view json) {
  return decode<std::optional<std::string>>("picture", json,
                                            [](const Json& j) -> std::optional<std::string> {
                                              // Only a top-level null means no picture; an object
                                              // lacking url, such as {}, gives an engaged "".
                                              if (j.is_null()) return std::nullopt;
                                              return str(j, "url");
                                            });
}

}  // namespace mervane::wa_json
