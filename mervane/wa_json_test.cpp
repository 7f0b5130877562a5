/*
 * Unit tests of the wa_json decoders on small inline payloads. They check above all that absent,
 * null and empty members are kept apart as the decoders promise, that negative and very large
 * numbers survive, and that malformed or mistyped input fails instead of reading as defaults. Each
 * event test goes through as<T>, which checks both that decoding succeeded and that the variant
 * holds T.
 */
#include "wa_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace mervane::wa_json {
namespace {

// The decoded event of type T (a copy; T{} after a failed expectation).
template <class T>
T as(const Result<ChatEvent>& r) {
  // EXPECT rather than ASSERT lets the calling test go on; the default T returned after a failure
  // then fails that test's own field checks as well.
  EXPECT_TRUE(r.ok()) << r.message();
  if (!r.ok()) return T{};
  const T* v = std::get_if<T>(&r.value());
  EXPECT_NE(v, nullptr) << "event of another type";
  return v ? *v : T{};
}

TEST(WaJson, MessageKeepsPresence) {
  // The empty conversation, document caption and reaction text are present values and must decode
  // as engaged "" rather than nullopt; content members absent from the payload must stay nullopt.
  auto r = decodeEvent(MV_EV_MESSAGE, R"({"id":"M1",
      "chat":{"text":"1@g.us","user":"1","server":"g.us"},
      "sender":{"text":"49:12@s.whatsapp.net","user":"49","server":"s.whatsapp.net"},
      "from_me":true,"ts":-5,
      "msg":{"conversation":"","image":{"caption":"c"},"audio":{"ptt":false},"sticker":{},
             "document":{"caption":"","file_name":"f.pdf"},"reaction":{"text":""}}})");
  const auto m = as<IncomingMessage>(r);
  EXPECT_EQ(m.id, "M1");
  EXPECT_EQ(m.chat, (Jid{"1@g.us", "1", "g.us"}));
  EXPECT_EQ(m.sender.text, "49:12@s.whatsapp.net");
  EXPECT_TRUE(m.fromMe);
  EXPECT_EQ(m.timestamp, -5);
  ASSERT_TRUE(m.message.has_value());
  MessageContent want;
  want.conversation = "";
  want.imageCaption = "c";
  want.audioPtt = false;
  // The payload's "sticker":{} carries no fields, yet presence alone sets the flag.
  want.sticker = true;
  want.document = MessageContent::Document{"", "f.pdf"};
  want.reactionText = "";
  EXPECT_EQ(*m.message, want);

  // A chat Jid with all-empty parts must equal Jid{}, the same value a null sender gives, and a
  // null msg must leave message empty.
  const auto bare = as<IncomingMessage>(decodeEvent(
      MV_EV_MESSAGE,
      R"({"id":"","chat":{"text":"","user":"","server":""},"sender":null,"msg":null})"));
  EXPECT_EQ(bare.chat, Jid{});
  EXPECT_EQ(bare.sender, Jid{});
  EXPECT_FALSE(bare.message.has_value());
  // An empty msg object is still present: message is engaged but every member holds its default.
  const auto empty = as<IncomingMessage>(decodeEvent(MV_EV_MESSAGE, R"({"msg":{}})"));
  ASSERT_TRUE(empty.message.has_value());
  EXPECT_EQ(*empty.message, MessageContent{});
}

TEST(WaJson, HistorySyncNullArraysAndBigTimestamps) {
  const auto h = as<HistorySync>(decodeEvent(MV_EV_HISTORY_SYNC, R"({"has_data":true,
      "sync_type":"RECENT","conversations":[
        {"id":"1@g.us","messages":[
          {"key_id":"A","from_me":true,"ts":18446744073709551615,"participant":"p","msg":{"poll_creation":{"name":"Lunch?"}}},
          {"key_id":"","from_me":false,"ts":0,"participant":"","msg":null}]},
        {"id":"","messages":null}]})"));
  EXPECT_TRUE(h.hasData);
  EXPECT_EQ(h.syncType, "RECENT");
  ASSERT_EQ(h.conversations.size(), 2u);
  ASSERT_EQ(h.conversations[0].messages.size(), 2u);
  const HistoryEntry& a = h.conversations[0].messages[0];
  EXPECT_EQ(a.keyId, "A");
  EXPECT_TRUE(a.fromMe);
  // 18446744073709551615 is UINT64_MAX, which must pass through unsigned decoding unchanged.
  EXPECT_EQ(a.timestamp, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(a.participant, "p");
  ASSERT_TRUE(a.message.has_value());
  EXPECT_EQ(a.message->pollName, "Lunch?");
  EXPECT_FALSE(h.conversations[0].messages[1].message.has_value());
  // "messages":null decodes as an empty list, like an absent member.
  EXPECT_TRUE(h.conversations[1].messages.empty());

  const auto none = as<HistorySync>(
      decodeEvent(MV_EV_HISTORY_SYNC, R"({"has_data":false,"conversations":null})"));
  EXPECT_FALSE(none.hasData);
  EXPECT_TRUE(none.conversations.empty());
}

TEST(WaJson, PairingEventsAndUnknownKind) {
  auto pairError = as<PairErrorEvent>(decodeEvent(
      MV_EV_PAIR_ERROR, R"({"id":"1@s.whatsapp.net","platform":"android","error":"boom"})"));
  EXPECT_EQ(pairError.id, "1@s.whatsapp.net");
  EXPECT_EQ(pairError.error, "boom");
  auto loggedOut =
      as<LoggedOutEvent>(decodeEvent(MV_EV_LOGGED_OUT, R"({"on_connect":true,"reason":"401"})"));
  EXPECT_TRUE(loggedOut.onConnect);
  EXPECT_EQ(loggedOut.reason, "401");
  auto ban = as<TemporaryBanEvent>(
      decodeEvent(MV_EV_TEMPORARY_BAN, R"({"code":"101","expire":"24h0m0s","text":"t"})"));
  EXPECT_EQ(ban.expire, "24h0m0s");
  // Only the variant type is checked; as<T> flags a failed decode or a wrong type.
  as<DisconnectedEvent>(decodeEvent(MV_EV_DISCONNECTED, "{}"));
  // Kind 2048 matches no MV_EV_* constant, so the payload is never parsed and "not json" still
  // gives an UnknownEvent.
  EXPECT_EQ(as<UnknownEvent>(decodeEvent(2048, "not json")).type, "kind 2048");
  EXPECT_FALSE(decodeEvent(MV_EV_MESSAGE, "{").ok());
  // A string where a bool belongs fails the decode instead of reading as false.
  EXPECT_FALSE(decodeEvent(MV_EV_MESSAGE, R"({"from_me":"yes"})").ok());
}

TEST(WaJson, QueriesAndItems) {
  auto groups = decodeGroups(R"([{"jid":{"text":"1@g.us","user":"1","server":"g.us"},
      "name":"N","topic":"","participants":null},
      {"jid":null,"participants":[{"jid":{"text":"2@lid","user":"2","server":"lid"},
      "phone_number":{"text":"","user":"","server":""},"lid":null,"is_admin":true,
      "is_superadmin":false,"display_name":"D"}]}])");
  ASSERT_TRUE(groups.ok()) << groups.message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].name, "N");
  // "participants":null decodes as an empty list.
  EXPECT_TRUE((*groups)[0].participants.empty());
  ASSERT_EQ((*groups)[1].participants.size(), 1u);
  EXPECT_EQ((*groups)[1].participants[0].jid.server, "lid");
  // An all-empty phone_number Jid must equal Jid{}.
  EXPECT_EQ((*groups)[1].participants[0].phoneNumber, Jid{});
  EXPECT_TRUE((*groups)[1].participants[0].isAdmin);
  // Go writes a nil slice as null, so a top-level null must decode as an empty list for both
  // queries.
  EXPECT_TRUE(decodeGroups("null")->empty());
  EXPECT_TRUE(decodeContacts("null")->empty());

  auto contacts = decodeContacts(R"([{"jid":{"text":"3@s.whatsapp.net","user":"3",
      "server":"s.whatsapp.net"},"found":true,"full_name":"F","push_name":"P","business_name":""}])");
  ASSERT_TRUE(contacts.ok());
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_TRUE((*contacts)[0].found);
  EXPECT_EQ((*contacts)[0].pushName, "P");

  // A null jid means no paired device, so jid stays nullopt.
  EXPECT_FALSE(decodeDevice(R"({"jid":null,"push_name":""})")->jid.has_value());
  auto dev =
      decodeDevice(R"({"jid":{"text":"4@s.whatsapp.net","user":"4","server":"s.whatsapp.net"},
      "push_name":"Ann"})");
  ASSERT_TRUE(dev.ok() && dev->jid.has_value());
  EXPECT_EQ(dev->jid->user, "4");

  // Only null means no picture; an object gives its url.
  EXPECT_EQ(decodePicture("null").value(), std::nullopt);
  EXPECT_EQ(decodePicture(R"({"url":"https://x"})").value(), "https://x");
  EXPECT_EQ(decodeJid(R"({"text":"","user":"","server":""})").value(), Jid{});

  auto item = decodeQrItem(R"({"event":"success","code":"","error":"","has_own_jid":true,
      "own_user":"15551234567","push_name":""})");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->event, "success");
  EXPECT_TRUE(item->hasOwnJid);
  EXPECT_EQ(item->ownUser, "15551234567");
}

}  // namespace
}  // namespace mervane::wa_json
