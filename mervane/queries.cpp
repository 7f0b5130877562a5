#include "queries.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "go_quote.h"

namespace mervane {

namespace {

// Bounds of a fetch_messages page; anything outside them (absent included) means the default.
constexpr int64_t kMinFetchLimit = 1;
constexpr int64_t kMaxFetchLimit = 1000;
constexpr int64_t kDefaultFetchLimit = 100;

// FullName, else PushName, else BusinessName (possibly ""). FirstName is never shown.
std::string contactName(const Contact& contact) {
  if (!contact.fullName.empty()) return contact.fullName;
  if (!contact.pushName.empty()) return contact.pushName;
  return contact.businessName;
}

// The participant's hidden-identity JID as text: its LID when that is a usable "lid" JID, else its
// JID when that one is; "" when neither is.
std::string lidOf(const GroupParticipant& participant) {
  if (participant.lid.server == kLidServer && !participant.lid.user.empty())
    return participant.lid.text;
  if (participant.jid.server == kLidServer && !participant.jid.user.empty())
    return participant.jid.text;
  return "";
}

// The participant's phone-number JID: PhoneNumber when on the user server, else JID when on the
// user server. The choice is made first; a chosen JID without a user part means none.
const Jid* phoneJidOf(const GroupParticipant& participant) {
  const Jid* chosen = nullptr;
  if (participant.phoneNumber.server == kUserServer)
    chosen = &participant.phoneNumber;
  else if (participant.jid.server == kUserServer)
    chosen = &participant.jid;
  if (chosen == nullptr || chosen->user.empty()) return nullptr;
  return chosen;
}

Json contactChat(const Contact& contact) {
  std::string name = contactName(contact);
  return Json{
      {"jid", contact.jid.text},
      {"name", name},
      {"is_group", false},
      {"last_message_at", nullptr},
      {"message_count", 0},
      {"counterpart",
       {{"jid", contact.jid.text}, {"phone", "+" + contact.jid.user}, {"display_name", name}}}};
}

Json groupChat(const GroupInfo& group) {
  return Json{{"jid", group.jid.text},
              {"name", group.name},
              {"is_group", true},
              {"last_message_at", nullptr},
              {"message_count", 0}};
}

// A chat known only from buffered rows: its id is the text as stored, never parsed, so its kind
// and number come from the text alone.
Json bufferedChat(const std::string& chatId) {
  const bool isGroup = isGroupChatId(chatId);
  Json chat{{"jid", chatId},
            {"name", nullptr},
            {"is_group", isGroup},
            {"last_message_at", nullptr},
            {"message_count", 0}};
  if (!isGroup) {
    std::string phone = "+" + chatId.substr(0, chatId.find('@'));
    chat["counterpart"] = Json{{"jid", chatId}, {"phone", phone}, {"display_name", phone}};
  }
  return chat;
}

// A drained row as "fetch_messages" gives it: "id" and "direction" always, "author_jid" only when
// not empty, "sent_at" when not NULL. "content" is present when not NULL, and null for every row
// without sync_all: the host then takes only the envelope, and the drain has removed the content
// from the buffer all the same.
Json fetchedMessage(DrainedRow row, bool syncAll) {
  Json message = Json::object();
  message["id"] = std::move(row.messageId);
  message["direction"] = std::move(row.direction);
  if (row.authorJid && !row.authorJid->empty()) message["author_jid"] = std::move(*row.authorJid);
  if (row.sentAt) message["sent_at"] = std::move(*row.sentAt);
  if (!syncAll)
    message["content"] = nullptr;
  else if (row.content)
    message["content"] = std::move(*row.content);
  return message;
}

Json memberObject(const GroupParticipant& participant,
                  const std::unordered_map<std::string, const Contact*>& contacts) {
  std::string displayName = participant.displayName;
  if (displayName.empty()) {
    auto it = contacts.find(participant.jid.text);
    if (it != contacts.end() && it->second->found) displayName = contactName(*it->second);
  }
  Json member{{"display_name", displayName},
              {"is_admin", participant.isAdmin},
              {"is_superadmin", participant.isSuperAdmin}};
  if (const Jid* phone = phoneJidOf(participant)) {
    member["jid"] = phone->text;
    member["phone"] = "+" + phone->user;
  }
  if (std::string lid = lidOf(participant); !lid.empty()) member["lid"] = lid;
  return member;
}

}  // namespace

Result<Json> Queries::listChats(const std::string& identifier) {
  auto state = accounts_.requireClient(identifier);
  if (!state.ok()) return state.status();
  ChatClient& client = *(*state)->Client;

  auto contacts = client.getAllContacts();
  if (!contacts.ok()) return Result<Json>::Error("get_contacts: " + contacts.message());

  Json chats = Json::array();
  // Exact JID texts already listed: a chat appears once, under its first (richest) source.
  std::unordered_set<std::string> listed;
  for (const Contact& contact : *contacts) {
    if (contact.jid.server != kUserServer || !contact.found) continue;
    if (!listed.insert(contact.jid.text).second) continue;
    chats.push_back(contactChat(contact));
  }

  auto groups = client.getJoinedGroups();
  if (!groups.ok()) {
    logf("list_chats: GetJoinedGroups failed: %s", groups.message().c_str());
  } else {
    for (const GroupInfo& group : *groups)
      if (listed.insert(group.jid.text).second) chats.push_back(groupChat(group));
  }

  auto buffered = buffer_.DistinctChatJIDs(identifier);
  if (!buffered.ok()) {
    logf("list_chats: DistinctChatJIDs failed: %s", buffered.message().c_str());
    return chats;
  }
  for (const std::string& chatId : *buffered)
    if (listed.insert(chatId).second) chats.push_back(bufferedChat(chatId));
  return chats;
}

Result<Json> Queries::listGroups(const std::string& identifier) {
  auto state = accounts_.requireClient(identifier);
  if (!state.ok()) return state.status();
  ChatClient& client = *(*state)->Client;

  auto groups = client.getJoinedGroups();
  if (!groups.ok()) return Result<Json>::Error("get_joined_groups: " + groups.message());

  // Read once per request; without contacts the names come from the participants alone.
  auto contacts = client.getAllContacts();
  std::unordered_map<std::string, const Contact*> byJid;
  if (!contacts.ok()) {
    logf("list_groups: GetAllContacts failed: %s", contacts.message().c_str());
  } else {
    for (const Contact& contact : *contacts) byJid.emplace(contact.jid.text, &contact);
  }

  Json result = Json::array();
  for (const GroupInfo& group : *groups) {
    Json members = Json::array();
    for (const GroupParticipant& participant : group.participants)
      members.push_back(memberObject(participant, byJid));
    result.push_back(Json{{"jid", group.jid.text},
                          {"subject", group.name},
                          {"topic", group.topic},
                          {"members", std::move(members)}});
  }
  return result;
}

Result<Json> Queries::fetchMessages(const std::string& identifier, const std::string& chatJid,
                                    bool syncAll, int64_t limit) {
  auto state = accounts_.requireClient(identifier);
  if (!state.ok()) return state.status();

  if (limit < kMinFetchLimit || limit > kMaxFetchLimit) limit = kDefaultFetchLimit;
  // The chat id is matched as stored, unparsed: parsing could normalise it away from the text
  // the rows were buffered under.
  auto rows = buffer_.Drain(identifier, chatJid, limit);
  if (!rows.ok()) return rows.status();

  Json messages = Json::array();
  for (DrainedRow& row : *rows) messages.push_back(fetchedMessage(std::move(row), syncAll));
  return messages;
}

Result<Json> Queries::resolveLIDs(const std::string& identifier,
                                  const std::vector<std::string>& lids) {
  auto state = accounts_.requireClient(identifier);
  if (!state.ok()) return state.status();
  ChatClient& client = *(*state)->Client;

  Json mappings = Json::object();
  for (const std::string& text : lids) {
    // Texts that are not hidden-identity JIDs are skipped silently: the host sends whatever ids
    // it holds and keeps those that come back.
    auto lid = lib_.parseJID(text);
    if (!lid.ok() || lid->server != kLidServer) continue;
    auto pn = client.getPNForLID(*lid);
    if (!pn.ok()) {
      logf("resolve_lids: GetPNForLID(%s) failed: %s", text.c_str(), pn.message().c_str());
      continue;
    }
    // An unknown LID comes back as the empty JID, which this drops too.
    if (pn->server != kUserServer || pn->user.empty()) continue;
    mappings[text] = pn->text;
  }
  return Json{{"mappings", std::move(mappings)}};
}

Result<Json> Queries::getProfilePicture(const std::string& identifier, const std::string& jid) {
  auto state = accounts_.requireClient(identifier);
  if (!state.ok()) return state.status();

  auto parsed = lib_.parseJID(jid);
  if (!parsed.ok())
    return Result<Json>::Error("parse_jid " + goQuote(jid) + ": " + parsed.message());

  auto url = (*state)->Client->getProfilePictureURL(*parsed);
  if (!url.ok()) {
    // The host shows no picture either way; the log keeps the cause.
    logf("get_profile_picture: GetProfilePictureInfo(%s) failed: %s", jid.c_str(),
         url.message().c_str());
    return Json{{"url", ""}};
  }
  return Json{{"url", url->value_or("")}};
}

}  // namespace mervane
