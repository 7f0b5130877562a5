// The request and reply envelope of the bridge, with the decoding rules of Go's encoding/json
// (which the host's peer was written against) and an HTML-escaping encoder.
//
// Decoding: exactly one JSON value per text with only space, tab, CR and LF around it; member names
// match exactly, else under Unicode simple case folding; the last duplicate wins; strict types;
// invalid UTF-8 and unpaired surrogate escapes become U+FFFD. Depth is bounded (10000) and nothing
// recurses on the input, so hostile lines cannot overflow the stack.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared.h"

namespace mervane {

// A reply's result value.
using Json = nlohmann::json;

struct RpcRequest {
  std::string id;      // "" when absent or null
  std::string method;  // "" when absent or null
  // The params member's value as text (null included); nullopt when the member is absent.
  std::optional<std::string> params;
};

// Decodes one request line (with or without its "\n"). Failure: the decoder's message.
Result<RpcRequest> decodeRequest(std::string_view line);

// One field of a params record: its JSON member name (e.g. "chat_jid") and the variable that
// takes its value. The variable's type is the field's: a string, a bool, an int64 or a list of
// strings.
struct FieldBinding {
  std::string_view name;
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*> target;
};

// Decodes params text into the bound fields. Absent text (nullopt) leaves every field as it is and
// succeeds. Failure: the decoder's description of the first mismatch, e.g.
// "json: cannot unmarshal number 2.5 into field limit of type int64".
Status unmarshalParams(const std::optional<std::string>& text,
                       std::span<const FieldBinding> fields);

// Appends s as a JSON string with the bridge's escapes: \" \\ \b \f \n \r \t, other controls as
// \u00xx, < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029, each byte of invalid UTF-8 as
// \ufffd; everything else (including "/" and DEL) raw.
void appendJsonString(std::string& out, std::string_view s);

// Appends v compactly: object members in ascending byte order, integers in decimal.
void appendJsonValue(std::string& out, const nlohmann::json& v);

// Reply lines, each ending in "\n". A nullopt result leaves "result" out.
std::string encodeReply(std::string_view id, const std::optional<nlohmann::json>& result);
std::string encodeErrorReply(std::string_view id, std::string_view message);

}  // namespace mervane
