// Decoders of the Go adapter's JSON payloads (mvgo.h) into the chat-library structs of
// chat_library.h. Pure functions, no Go: unit-tested on small fixtures. Members that are absent
// or null read as empty ("" / false / 0 / empty list); a member of the wrong type fails the decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_library.h"
#include "mvgo.h"
#include "shared.h"

namespace mervane::wa_json {

// The kinds each EventSet subscribes to.
inline constexpr uint32_t kAccountEvents = MV_EV_MESSAGE | MV_EV_HISTORY_SYNC;
inline constexpr uint32_t kPairingEvents =
    MV_EV_PAIR_SUCCESS | MV_EV_PAIR_ERROR | MV_EV_TEMPORARY_BAN | MV_EV_CLIENT_OUTDATED |
    MV_EV_QR_NO_MULTIDEVICE | MV_EV_LOGGED_OUT | MV_EV_STREAM_ERROR | MV_EV_DISCONNECTED |
    MV_EV_CONNECT_FAILURE;

// mvgo_device_json: {"jid":J|null,"push_name":s}.
struct DeviceInfo {
  std::optional<Jid> jid;  // nullopt: no paired device
  std::string pushName;
};

// J: {"text","user","server"}.
Result<Jid> decodeJid(std::string_view json);
// An event payload of the given kind (an MV_EV_* bit); a kind this decoder does not know gives
// UnknownEvent (its type "kind N") without looking at the payload.
Result<ChatEvent> decodeEvent(uint32_t kind, std::string_view json);
// An item of mvgo_qr_next.
Result<QrItem> decodeQrItem(std::string_view json);
Result<DeviceInfo> decodeDevice(std::string_view json);
Result<std::vector<Contact>> decodeContacts(std::string_view json);
Result<std::vector<GroupInfo>> decodeGroups(std::string_view json);
// {"url":s} gives the URL, null gives nullopt.
Result<std::optional<std::string>> decodePicture(std::string_view json);

}  // namespace mervane::wa_json
