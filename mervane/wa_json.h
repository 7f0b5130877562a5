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
#include "shared.h"

namespace mervane::wa_json {

// Event kinds, the MV_EV_* bits of mvgo.h.
inline constexpr uint32_t kMessage = 1;
inline constexpr uint32_t kHistorySync = 2;
inline constexpr uint32_t kPairSuccess = 4;
inline constexpr uint32_t kPairError = 8;
inline constexpr uint32_t kTemporaryBan = 16;
inline constexpr uint32_t kClientOutdated = 32;
inline constexpr uint32_t kQrNoMultidevice = 64;
inline constexpr uint32_t kLoggedOut = 128;
inline constexpr uint32_t kStreamError = 256;
inline constexpr uint32_t kDisconnected = 512;
inline constexpr uint32_t kConnectFailure = 1024;

// The kinds each EventSet subscribes to.
inline constexpr uint32_t kAccountEvents = kMessage | kHistorySync;
inline constexpr uint32_t kPairingEvents = kPairSuccess | kPairError | kTemporaryBan |
                                           kClientOutdated | kQrNoMultidevice | kLoggedOut |
                                           kStreamError | kDisconnected | kConnectFailure;

// mvgo_device_json: {"jid":J|null,"push_name":s}.
struct DeviceInfo {
  std::optional<Jid> jid;  // nullopt: no paired device
  std::string pushName;
};

// J: {"text","user","server"}.
Result<Jid> decodeJid(std::string_view json);
// An event payload of the given kind; a kind this decoder does not know gives UnknownEvent
// (its type "kind N") without looking at the payload.
Result<ChatEvent> decodeEvent(uint32_t kind, std::string_view json);
// An item of mvgo_qr_next.
Result<QrItem> decodeQrItem(std::string_view json);
Result<DeviceInfo> decodeDevice(std::string_view json);
Result<std::vector<Contact>> decodeContacts(std::string_view json);
Result<std::vector<GroupInfo>> decodeGroups(std::string_view json);
// {"url":s} gives the URL, null gives nullopt.
Result<std::optional<std::string>> decodePicture(std::string_view json);

}  // namespace mervane::wa_json
