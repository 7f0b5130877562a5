// Queries: the host's questions about one account, answered from its chat-library client and the
// message buffer: "list_chats", "list_groups", "fetch_messages", "resolve_lids" and
// "get_profile_picture". Each looks the account up first (failure: "account not connected: " and
// the identifier) and then calls nothing of the library. Results are built whole; an empty result
// is [] or {}, never null, because the host iterates them without a null check.
//
// Threading: main thread, one request at a time; no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounts.h"
#include "chat_library.h"
#include "envelope.h"
#include "shared.h"
#include "store.h"

namespace mervane {

class Queries {
 public:
  // accounts and buffer must outlive the queries.
  Queries(ChatLibrary& lib, AccountTable& accounts, MessageBuffer& buffer)
      : lib_(lib), accounts_(accounts), buffer_(buffer) {}

  // The account's phone-number contacts that the store marks found, its joined groups, then the
  // chats that hold buffered rows, each chat once. Failure: "get_contacts: " + cause; the groups
  // and the buffer failing are only logged.
  Result<Json> listChats(const std::string& identifier);
  // The joined groups with their members. Failure: "get_joined_groups: " + cause.
  Result<Json> listGroups(const std::string& identifier);
  // Drains up to `limit` (1 to 1000, otherwise 100) of the chat's oldest buffered rows; without
  // syncAll every row's "content" is null. Failure: the buffer's message, every row kept.
  Result<Json> fetchMessages(const std::string& identifier, const std::string& chatJid,
                             bool syncAll, int64_t limit);
  // {"mappings": {lid: phone-number JID}} for the hidden-identity JIDs that map to one.
  Result<Json> resolveLIDs(const std::string& identifier, const std::vector<std::string>& lids);
  // {"url": ...}, "" when there is no picture or the lookup fails. Failure: "parse_jid " + the
  // quoted text + ": " + cause.
  Result<Json> getProfilePicture(const std::string& identifier, const std::string& jid);

 private:
  ChatLibrary& lib_;
  AccountTable& accounts_;
  MessageBuffer& buffer_;
};

}  // namespace mervane
