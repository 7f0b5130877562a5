// The stateless rules that turn a projected message record into buffer values: which records carry
// content at all, the one text a record is reduced to, and the UTC time text of "sent_at". The
// handlers that apply them are MessageIntake's (intake.h).
//
// Threading: pure functions of their arguments; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chat_library.h"

namespace mervane {

// True when the record carries none of the eleven content kinds at its top level: it is absent,
// or its Conversation is absent or empty and none of the other ten kinds is present. Presence
// alone counts (an empty extended text or a caption-less image is content).
bool isProtocolOnly(const std::optional<MessageContent>& msg);

// The record's content as one text: its own text, a caption, or a placeholder such as "[image]".
// The earliest applicable kind decides (conversation, extended text, image, video, audio,
// document, sticker, contact card, location, reaction, poll); "" for an absent record or one
// without any kind. Texts are returned as they are, never trimmed or escaped.
std::string extractText(const std::optional<MessageContent>& msg);

// unixSeconds as UTC "YYYY-MM-DD HH:MM:SS". The year has at least four digits and a leading "-"
// before year 1 (astronomical numbering, so year 0 exists); every other field has two. Defined
// for every int64 value and independent of the process's time zone.
std::string formatUTC(int64_t unixSeconds);

}  // namespace mervane
