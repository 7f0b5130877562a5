// The five queries over the fake chat library, the account table and a real SQLite buffer in a
// temp dir.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "queries.h"
#include "testing/bridge_parts.h"
#include "testing/fake_chat_library.h"

namespace mervane {
namespace {

// Every test registers this identifier as its connected account; "+1999" serves as an identifier
// that is never connected.
constexpr const char* kAccount = "+1555";

// Builds a Jid from its full text, user and server. With an empty user the text is the server
// alone, so jidOf("", kUserServer) has no "@" while jidOf("1001", kUserServer) gives "1001@" plus
// that server.
Jid jidOf(const std::string& user, const std::string& server) {
  return {user.empty() ? server : user + "@" + server, user, server};
}
Jid pn(const std::string& user) {
  return jidOf(user, kUserServer);
}
Jid lid(const std::string& user) {
  return jidOf(user, kLidServer);
}
Jid group(const std::string& user) {
  return jidOf(user, kGroupServer);
}

// The fields are the JID, whether the store marks the contact found, and then the full, push and
// business names, all empty by default.
Contact contact(Jid jid, bool found, std::string fullName = "", std::string pushName = "",
                std::string businessName = "") {
  return {std::move(jid), found, std::move(fullName), std::move(pushName), std::move(businessName)};
}

// Collects an object's member names into a sorted set, so that member sets compare regardless of
// insertion order.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Used on the slice of library calls made after a snapshot, to check that a call such as
// "getJoinedGroups" never happened.
bool anyStartsWith(const std::vector<std::string>& calls, const std::string& prefix) {
  return std::any_of(calls.begin(), calls.end(),
                     [&](const std::string& c) { return c.starts_with(prefix); });
}

class QueriesTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and the created
  // path is read back from it. BridgeParts is built over the fake library, clock and random
  // source, with its files under that directory.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "queries_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    parts_ = std::make_unique<BridgeParts>(lib_, clock_, random_, dir_);
  }

  // The parts, and the SQLite buffer with them, are destroyed before their directory is removed.
  void TearDown() override {
    parts_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registers kAccount with a client that follows `script`.
  void connect(FakeClientScript script = {}) {
    // The script is installed before the account opens, because the client created while opening
    // takes it then. Later edits go through script().
    lib_.clientScript = std::move(script);
    // The account folder gets a paired store for user "1555", which lets openExisting register
    // kAccount.
    FakeChatLibrary::writePairedStore(parts_->folder.accountStore(kAccount), "1555");
    auto state = parts_->accounts.openExisting(kAccount);
    ASSERT_TRUE(state.ok()) << state.message();
  }
  // Returns the first client the fake created, so it is only valid after connect().
  FakeClientScript& script() { return lib_.client(0)->script; }
  Queries& queries() { return parts_->queries; }

  // Inserts `rows` rows for one chat, with ids "m000", "m001" and so on (i = 7 gives "m007"), each
  // "received" with content "text " plus its index. An empty author is the default.
  void seed(const std::string& identifier, const std::string& chat, int rows,
            const std::string& author = "") {
    std::vector<BufferRow> batch;
    for (int i = 0; i < rows; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "m%03d", i);
      batch.push_back({identifier, chat, author, id, "received", "2024-05-01T10:00:00Z",
                       "text " + std::to_string(i)});
    }
    // InsertBatch reports one status per row, and every one of them must be ok.
    for (const Status& s : parts_->buffer->InsertBatch(batch)) ASSERT_TRUE(s.ok()) << s.message();
  }
  // Drains rather than counts, so it removes what it reports and belongs at the end of a test. A
  // failed drain is recorded and then counts as 0.
  size_t remaining(const std::string& identifier, const std::string& chat) {
    auto rows = parts_->buffer->Drain(identifier, chat, 1000);
    EXPECT_TRUE(rows.ok()) << rows.message();
    return rows.ok() ? rows->size() : 0;
  }
  // Runs raw SQL on the buffer's own connection to break or reshape its table. The error text is
  // copied before sqlite3_free, and it is empty when sqlite3_exec left err null.
  void execSql(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(parts_->buffer->handleForTesting(), sql.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  std::string dir_;
  FakeChatLibrary lib_;
  FakeClock clock_;
  FakeRandom random_;
  std::unique_ptr<BridgeParts> parts_;
};

// Runs f with standard error captured and returns what was written.
template <class F>
std::string stderrOf(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Each method, given an account that is not connected, must fail with the fixed message, make no
// library call and log nothing. The seeded rows of "+1999" show that fetch_messages did not drain
// them.
TEST_F(QueriesTest, UnknownAccountFailsEveryMethodWithoutTouchingAnything) {
  connect();
  // The rows are seeded under the unconnected identifier, so a drain that ran anyway would be
  // visible in the final count.
  seed("+1999", "1777@s.whatsapp.net", 3);
  struct Case {
    const char* method;
    std::function<Result<Json>()> run;
    std::string error;
  };
  const Case cases[] = {
      {"list_chats", [&] { return queries().listChats("+1999"); }, "account not connected: +1999"},
      {"list_groups", [&] { return queries().listGroups("+1999"); },
       "account not connected: +1999"},
      {"fetch_messages",
       [&] { return queries().fetchMessages("+1999", "1777@s.whatsapp.net", true, 10); },
       "account not connected: +1999"},
      {"resolve_lids", [&] { return queries().resolveLIDs("+1999", {"11@lid"}); },
       "account not connected: +1999"},
      {"get_profile_picture",
       [&] { return queries().getProfilePicture("+1999", "1555@s.whatsapp.net"); },
       "account not connected: +1999"},
      {"list_chats, empty identifier", [&] { return queries().listChats(""); },
       "account not connected: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The library's call log is snapshotted so that the comparison afterwards covers only this
    // case's call.
    auto callsBefore = lib_.calls();
    // A placeholder error, overwritten by the run inside stderrOf.
    Result<Json> r = Status::Error("not run");
    std::string log = stderrOf([&] { r = c.run(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    EXPECT_EQ(lib_.calls(), callsBefore);
    EXPECT_EQ(log, "");
  }
  // All 3 rows remain after the five failing calls.
  EXPECT_EQ(remaining("+1999", "1777@s.whatsapp.net"), 3u);
}

// Pins down the exact member set of every object the queries build, so that an added or missing
// key fails the test.
TEST_F(QueriesTest, ObjectsCarryExactlyTheirMembers) {
  FakeClientScript setup;
  setup.contacts = std::vector<Contact>{contact(pn("1001"), true, "Ann")};
  setup.groups = std::vector<GroupInfo>{
      {group("g1"), "Team", "Plans", {{lid("77"), pn("1001"), lid("77"), true, false, ""}}},
      {group("g2"), "", "", {}}};
  connect(std::move(setup));
  seed(kAccount, "1777@s.whatsapp.net", 1);
  seed(kAccount, "g9@g.us", 1, "1001@s.whatsapp.net");

  auto chats = queries().listChats(kAccount);
  ASSERT_TRUE(chats.ok()) << chats.message();
  std::map<std::string, Json> byJid;
  // The chats are indexed by JID, because the test fixes no order across sections here.
  for (const Json& chat : *chats) byJid[chat["jid"].get<std::string>()] = chat;
  const std::set<std::string> chatKeys{"jid", "name", "is_group", "last_message_at",
                                       "message_count"};
  std::set<std::string> withCounterpart = chatKeys;
  withCounterpart.insert("counterpart");
  const std::set<std::string> counterpartKeys{"display_name", "jid", "phone"};

  // Chats with a person carry a "counterpart" object, whether they come from a found contact or
  // from buffered rows. Group chats never do.
  EXPECT_EQ(keysOf(byJid["1001@s.whatsapp.net"]), withCounterpart);
  EXPECT_EQ(keysOf(byJid["1001@s.whatsapp.net"]["counterpart"]), counterpartKeys);
  EXPECT_EQ(keysOf(byJid["g1@g.us"]), chatKeys);
  EXPECT_EQ(keysOf(byJid["1777@s.whatsapp.net"]), withCounterpart);
  EXPECT_EQ(keysOf(byJid["1777@s.whatsapp.net"]["counterpart"]), counterpartKeys);
  EXPECT_EQ(keysOf(byJid["g9@g.us"]), chatKeys);
  // Chats known only from the buffer have a null "name", and contact chats have a null
  // "last_message_at" and a count of 0.
  EXPECT_TRUE(byJid["g9@g.us"]["name"].is_null());
  EXPECT_TRUE(byJid["1777@s.whatsapp.net"]["name"].is_null());
  EXPECT_TRUE(byJid["1001@s.whatsapp.net"]["last_message_at"].is_null());
  EXPECT_EQ(byJid["1001@s.whatsapp.net"]["message_count"], 0);

  auto groups = queries().listGroups(kAccount);
  ASSERT_TRUE(groups.ok()) << groups.message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ(keysOf((*groups)[0]), (std::set<std::string>{"jid", "members", "subject", "topic"}));
  EXPECT_EQ(
      keysOf((*groups)[0]["members"][0]),
      (std::set<std::string>{"display_name", "is_admin", "is_superadmin", "jid", "lid", "phone"}));
  // A group without participants still has "members" as an empty array, not null.
  EXPECT_EQ((*groups)[1]["members"].dump(), "[]");

  auto direct = queries().fetchMessages(kAccount, "1777@s.whatsapp.net", false, 10);
  ASSERT_TRUE(direct.ok()) << direct.message();
  ASSERT_EQ(direct->size(), 1u);
  // The direct-chat row was seeded with an empty author and has no "author_jid" key. Without
  // syncAll, "content" is present but null.
  EXPECT_EQ(keysOf((*direct)[0]), (std::set<std::string>{"content", "direction", "id", "sent_at"}));
  EXPECT_TRUE((*direct)[0]["content"].is_null());
  auto inGroup = queries().fetchMessages(kAccount, "g9@g.us", true, 10);
  ASSERT_TRUE(inGroup.ok()) << inGroup.message();
  EXPECT_EQ((*inGroup)[0], (Json{{"author_jid", "1001@s.whatsapp.net"},
                                 {"content", "text 0"},
                                 {"direction", "received"},
                                 {"id", "m000"},
                                 {"sent_at", "2024-05-01T10:00:00Z"}}));

  // Columns another program left NULL are left out; without sync_all "content" is null anyway.
  for (const char* id : {"n1", "n2"})
    execSql(
        "INSERT INTO pending_messages (identifier, chat_jid, author_jid, message_id, direction,"
        " sent_at, content) VALUES ('+1555', 'g8@g.us', NULL, '" +
        std::string(id) + "', 'received', NULL, NULL)");
  // The limit is 1, so n1 is drained alone and n2 is left for the next call. With syncAll, the
  // NULL author, sent_at and content columns are all left out of n1.
  auto nulls = queries().fetchMessages(kAccount, "g8@g.us", true, 1);
  ASSERT_TRUE(nulls.ok()) << nulls.message();
  EXPECT_EQ(nulls->dump(), R"([{"direction":"received","id":"n1"}])");
  // The second call drains n2. Without syncAll, "content" is present and null even though the
  // column is NULL.
  nulls = queries().fetchMessages(kAccount, "g8@g.us", false, 1);
  ASSERT_TRUE(nulls.ok()) << nulls.message();
  EXPECT_EQ(nulls->dump(), R"([{"content":null,"direction":"received","id":"n2"}])");
}

// Each query with nothing to report returns an empty array or object rather than null.
TEST_F(QueriesTest, EmptyResultsAreEmptyArraysAndObjects) {
  connect();
  struct Case {
    const char* method;
    std::function<Result<Json>()> run;
    std::string result;
  };
  const Case cases[] = {
      {"list_chats", [&] { return queries().listChats(kAccount); }, "[]"},
      {"list_groups", [&] { return queries().listGroups(kAccount); }, "[]"},
      {"fetch_messages",
       [&] { return queries().fetchMessages(kAccount, "1777@s.whatsapp.net", false, 0); }, "[]"},
      {"resolve_lids, no ids", [&] { return queries().resolveLIDs(kAccount, {}); },
       R"({"mappings":{}})"},
      {"resolve_lids, an id without a mapping",
       [&] { return queries().resolveLIDs(kAccount, {"12@lid"}); }, R"({"mappings":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = c.run();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->dump(), c.result);
  }
}

// The result has three sections in order: found phone-number contacts, joined groups in library
// order, then buffered chats not already listed. Each chat appears once.
TEST_F(QueriesTest, ListChatsFiltersContactsAndListsEachChatOnce) {
  FakeClientScript setup;
  // Contacts 1001 to 1003 show the name choice: full name, then push name, then business name
  // (1001 gives "Full", 1002 "Push", 1003 "Biz"). 1004 has none and gets "". Contact 1005 is not
  // found and the LID contact is not a phone number, so neither appears as a contact.
  setup.contacts = std::vector<Contact>{contact(pn("1001"), true, "Full", "Push", "Biz"),
                                        contact(pn("1002"), true, "", "Push", "Biz"),
                                        contact(pn("1003"), true, "", "", "Biz"),
                                        contact(pn("1004"), true),
                                        contact(pn("1005"), false, "Hidden"),
                                        contact(lid("2001"), true, "Lid Contact")};
  setup.groups = std::vector<GroupInfo>{{group("g1"), "Team", "", {}}, {group("g2"), "", "", {}}};
  connect(std::move(setup));
  for (const char* chat : {"1001@s.whatsapp.net", "g1@g.us", "g9@g.us", "2001@lid", "status",
                           "1005@s.whatsapp.net", "1001:3@s.whatsapp.net"})
    seed(kAccount, chat, 1);
  // The other account's buffered chat must not leak into kAccount's list.
  seed("+1999", "1888@s.whatsapp.net", 1);  // another account's chat

  auto contactChat = [](const std::string& jid, const std::string& user, const std::string& name) {
    return Json{{"jid", jid},
                {"name", name},
                {"is_group", false},
                {"last_message_at", nullptr},
                {"message_count", 0},
                {"counterpart", {{"jid", jid}, {"phone", "+" + user}, {"display_name", name}}}};
  };
  auto groupChat = [](const std::string& jid, const std::string& name) {
    return Json{{"jid", jid},
                {"name", name},
                {"is_group", true},
                {"last_message_at", nullptr},
                {"message_count", 0}};
  };
  // A buffered chat counts as a group exactly when it gets no phone. Otherwise the phone is "+"
  // and the text before any "@" ("2001@lid" gives "+2001", "status" gives "+status"), and the
  // display name repeats it.
  auto bufferedChat = [](const std::string& jid, const std::string& phone) {
    Json chat{{"jid", jid},
              {"name", nullptr},
              {"is_group", phone.empty()},
              {"last_message_at", nullptr},
              {"message_count", 0}};
    if (!phone.empty())
      chat["counterpart"] = Json{{"jid", jid}, {"phone", phone}, {"display_name", phone}};
    return chat;
  };
  const std::vector<Json> contacts{
      contactChat("1001@s.whatsapp.net", "1001", "Full"),
      contactChat("1002@s.whatsapp.net", "1002", "Push"),
      contactChat("1003@s.whatsapp.net", "1003", "Biz"),
      contactChat("1004@s.whatsapp.net", "1004", ""),
  };
  const std::vector<Json> groups{groupChat("g1@g.us", "Team"), groupChat("g2@g.us", "")};
  const std::vector<Json> buffered{
      bufferedChat("g9@g.us", ""),
      bufferedChat("2001@lid", "+2001"),
      bufferedChat("status", "+status"),
      bufferedChat("1005@s.whatsapp.net", "+1005"),
      bufferedChat("1001:3@s.whatsapp.net", "+1001:3"),
  };

  auto chats = queries().listChats(kAccount);
  ASSERT_TRUE(chats.ok()) << chats.message();
  // 4 contacts, 2 groups and 5 buffered chats make 11 entries.
  ASSERT_EQ(chats->size(), contacts.size() + groups.size() + buffered.size()) << chats->dump();
  // The store and the buffer enumerate in no defined order; only the sections are ordered.
  auto section = [&](size_t from, size_t count) {
    // Each section is sorted before comparing, so the comparison ignores order within a section
    // but not which section an entry sits in.
    std::vector<Json> part(chats->begin() + from, chats->begin() + from + count);
    std::sort(part.begin(), part.end());
    return part;
  };
  auto sorted = [](std::vector<Json> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(section(0, contacts.size()), sorted(contacts));
  // Groups are compared in place, because their section keeps the library's order.
  EXPECT_EQ((*chats)[contacts.size()], groups[0]);
  EXPECT_EQ((*chats)[contacts.size() + 1], groups[1]);
  EXPECT_EQ(section(contacts.size() + groups.size(), buffered.size()), sorted(buffered));
}

// A contacts failure fails the whole call. A failure of the groups or of the buffer is logged and
// drops only that section.
TEST_F(QueriesTest, ListChatsFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> contactsError, groupsError;
    bool bufferBroken;
    std::string error;  // "" for success
    std::set<std::string> jids;
    std::string log;
  };
  const Case cases[] = {
      {"contacts fail",
       "invalid use of deleted device",
       std::nullopt,
       false,
       "get_contacts: invalid use of deleted device",
       {},
       ""},
      {"groups fail",
       std::nullopt,
       "websocket not connected",
       false,
       "",
       {"1001@s.whatsapp.net", "1777@s.whatsapp.net"},
       "[mervane] list_chats: GetJoinedGroups failed: websocket not connected\n"},
      {"buffer fails",
       std::nullopt,
       std::nullopt,
       true,
       "",
       {"1001@s.whatsapp.net", "g1@g.us"},
       "[mervane] list_chats: DistinctChatJIDs failed: no such table: pending_messages\n"},
  };
  connect();
  seed(kAccount, "1777@s.whatsapp.net", 1);
  // The script is reset on every pass, so a failure set by one case does not carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script().contacts = std::vector<Contact>{contact(pn("1001"), true, "Ann")};
    if (c.contactsError) script().contacts = Result<std::vector<Contact>>::Error(*c.contactsError);
    script().groups = std::vector<GroupInfo>{{group("g1"), "Team", "", {}}};
    if (c.groupsError) script().groups = Result<std::vector<GroupInfo>>::Error(*c.groupsError);
    // Renaming the table makes DistinctChatJIDs fail with "no such table". It is renamed back
    // straight after the call, so the later cases and the seeded row are unaffected.
    if (c.bufferBroken) execSql("ALTER TABLE pending_messages RENAME TO held_aside");

    size_t callsBefore = lib_.calls().size();
    Result<Json> chats = Json();
    std::string log = stderrOf([&] { chats = queries().listChats(kAccount); });
    if (c.bufferBroken) execSql("ALTER TABLE held_aside RENAME TO pending_messages");

    EXPECT_EQ(log, c.log);
    if (!c.error.empty()) {
      ASSERT_FALSE(chats.ok());
      EXPECT_EQ(chats.message(), c.error);
      auto calls = lib_.calls();
      // The contacts come first, and their failure returns before the groups are asked for.
      EXPECT_FALSE(anyStartsWith({calls.begin() + callsBefore, calls.end()}, "getJoinedGroups"));
      continue;
    }
    ASSERT_TRUE(chats.ok()) << chats.message();
    std::set<std::string> jids;
    for (const Json& chat : *chats) jids.insert(chat["jid"].get<std::string>());
    EXPECT_EQ(jids, c.jids);
  }
}

// Participant fields appear to be JID, phone-number JID, LID, admin, superadmin and display name.
// Each case expects the member built from one participant, and the members keep participant order.
TEST_F(QueriesTest, ListGroupsBuildsMembers) {
  struct Case {
    const char* name;
    GroupParticipant participant;
    Json member;
  };
  // Ann's name comes from the contact stored under the participant's JID (71@lid), not from "Not
  // Used" under the phone number.
  const Case cases[] = {
      {"phone number and lid",
       {lid("71"), pn("1001"), lid("71"), true, false, ""},
       {{"display_name", "Ann"},
        {"is_admin", true},
        {"is_superadmin", false},
        {"jid", "1001@s.whatsapp.net"},
        {"phone", "+1001"},
        {"lid", "71@lid"}}},
      {"lid only",
       {lid("72"), {}, {}, false, true, ""},
       {{"display_name", ""}, {"is_admin", false}, {"is_superadmin", true}, {"lid", "72@lid"}}},
      {"phone number from the JID",
       {pn("1003"), {}, lid("73"), false, false, ""},
       {{"display_name", "Biz Three"},
        {"is_admin", false},
        {"is_superadmin", false},
        {"jid", "1003@s.whatsapp.net"},
        {"phone", "+1003"},
        {"lid", "73@lid"}}},
      {"user-less phone number JID",
       {pn(""), {}, lid("74"), false, false, ""},
       {{"display_name", ""}, {"is_admin", false}, {"is_superadmin", false}, {"lid", "74@lid"}}},
      {"user-less LID falls back to the JID",
       {lid("75"), {}, lid(""), false, false, ""},
       {{"display_name", ""}, {"is_admin", false}, {"is_superadmin", false}, {"lid", "75@lid"}}},
      {"display name beats the contact",
       {pn("1004"), {}, {}, false, false, "Anonymous"},
       {{"display_name", "Anonymous"},
        {"is_admin", false},
        {"is_superadmin", false},
        {"jid", "1004@s.whatsapp.net"},
        {"phone", "+1004"}}},
      {"contact not found",
       {pn("1005"), {}, {}, false, false, ""},
       {{"display_name", ""},
        {"is_admin", false},
        {"is_superadmin", false},
        {"jid", "1005@s.whatsapp.net"},
        {"phone", "+1005"}}},
      {"contact under a lid JID",
       {lid("76"), {}, {}, false, false, ""},
       {{"display_name", "Lid Name"},
        {"is_admin", false},
        {"is_superadmin", false},
        {"lid", "76@lid"}}},
  };
  std::vector<GroupParticipant> participants;
  for (const Case& c : cases) participants.push_back(c.participant);
  FakeClientScript setup;
  setup.contacts = std::vector<Contact>{contact(lid("71"), true, "Ann"),
                                        contact(pn("1001"), true, "Not Used"),
                                        contact(pn("1003"), true, "", "", "Biz Three"),
                                        contact(pn("1004"), true, "Contact Four"),
                                        contact(pn("1005"), false, "Not Found"),
                                        contact(lid("76"), true, "", "Lid Name")};
  setup.groups = std::vector<GroupInfo>{{group("g1"), "Team", "Plans", participants},
                                        {group("g2"), "Other", "", {}}};
  connect(std::move(setup));

  // A clean build logs nothing, and both groups come back with their fields as scripted.
  std::string log;
  Result<Json> groups = Json();
  log = stderrOf([&] { groups = queries().listGroups(kAccount); });
  EXPECT_EQ(log, "");
  ASSERT_TRUE(groups.ok()) << groups.message();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0]["jid"], "g1@g.us");
  EXPECT_EQ((*groups)[0]["subject"], "Team");
  EXPECT_EQ((*groups)[0]["topic"], "Plans");
  EXPECT_EQ((*groups)[1]["jid"], "g2@g.us");
  const Json& members = (*groups)[0]["members"];
  // One member per participant, so 8 here.
  ASSERT_EQ(members.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(members[i], cases[i].member);
  }
}

// A contacts failure is logged, and the call succeeds with names only from participants' own
// display names. A groups failure fails the call silently and never fetches contacts.
TEST_F(QueriesTest, ListGroupsFailures) {
  FakeClientScript setup;
  setup.groups = std::vector<GroupInfo>{
      {group("g1"),
       "Team",
       "",
       {{pn("1001"), {}, {}, false, false, ""}, {pn("1002"), {}, {}, false, false, "Bo"}}}};
  connect(std::move(setup));

  script().contacts = Result<std::vector<Contact>>::Error("database is locked");
  Result<Json> groups = Json();
  std::string log = stderrOf([&] { groups = queries().listGroups(kAccount); });
  EXPECT_EQ(log, "[mervane] list_groups: GetAllContacts failed: database is locked\n");
  ASSERT_TRUE(groups.ok()) << groups.message();
  // With the contacts unavailable, 1001 falls back to "", while 1002 keeps the "Bo" it carries
  // itself.
  EXPECT_EQ((*groups)[0]["members"][0]["display_name"], "");
  EXPECT_EQ((*groups)[0]["members"][1]["display_name"], "Bo");

  script().groups = Result<std::vector<GroupInfo>>::Error("websocket not connected");
  auto callsBefore = lib_.calls().size();
  log = stderrOf([&] { groups = queries().listGroups(kAccount); });
  EXPECT_EQ(log, "");
  ASSERT_FALSE(groups.ok());
  EXPECT_EQ(groups.message(), "get_joined_groups: websocket not connected");
  auto calls = lib_.calls();
  // The groups fail first, so the contacts lookup never runs.
  EXPECT_FALSE(anyStartsWith({calls.begin() + callsBefore, calls.end()}, "getAllContacts"));
}

// Limits outside 1 to 1000 become 100. Each case drains the oldest rows of its own 150-row chat
// and leaves the rest.
TEST_F(QueriesTest, FetchMessagesLimit) {
  struct Case {
    const char* name;
    int64_t limit;  // (absent from the request, it is 0)
    size_t returned;
  };
  const Case cases[] = {
      {"zero", 0, 100},       {"negative", -5, 100}, {"above the maximum", 1001, 100},
      {"maximum", 1000, 150}, {"one", 1, 1},
  };
  connect();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh chat ("100@…", "101@…" and so on), so rows left by earlier cases do
    // not mix in.
    std::string chat = "10" + std::to_string(n++) + "@s.whatsapp.net";
    seed(kAccount, chat, 150);
    auto r = queries().fetchMessages(kAccount, chat, true, c.limit);
    ASSERT_TRUE(r.ok()) << r.message();
    const Json& rows = *r;
    ASSERT_EQ(rows.size(), c.returned);
    // The oldest rows, in buffered order.
    char last[16];
    // The last id returned is the count minus one, for example "m099" for the default of 100.
    std::snprintf(last, sizeof last, "m%03zu", c.returned - 1);
    EXPECT_EQ(rows.front()["id"], "m000");
    EXPECT_EQ(rows.back()["id"], last);
    EXPECT_EQ(rows.front()["content"], "text 0");
    // After the default limit, 150 - 100 = 50 rows remain. The maximum of 1000 leaves 0.
    EXPECT_EQ(remaining(kAccount, chat), 150 - c.returned);
  }
}

// Rows drained without syncAll are gone even though their content was not returned. A later call
// returns only what is left.
TEST_F(QueriesTest, FetchMessagesWithoutSyncAllDropsTheContent) {
  connect();
  seed(kAccount, "1777@s.whatsapp.net", 3);

  // The id is matched as text: another rendering of the same JID finds nothing.
  auto other = queries().fetchMessages(kAccount, "1777:0@s.whatsapp.net", true, 10);
  ASSERT_TRUE(other.ok()) << other.message();
  EXPECT_EQ(other->dump(), "[]");

  auto first = queries().fetchMessages(kAccount, "1777@s.whatsapp.net", false, 2);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(first->size(), 2u);
  for (const Json& row : *first) {
    EXPECT_TRUE(row.contains("content"));
    EXPECT_TRUE(row["content"].is_null());
  }
  EXPECT_EQ((*first)[0]["id"], "m000");
  EXPECT_EQ((*first)[1]["id"], "m001");

  // Only m002 is left after the first call drained two rows, and this time its content is
  // included.
  auto rest = queries().fetchMessages(kAccount, "1777@s.whatsapp.net", true, 10);
  ASSERT_TRUE(rest.ok()) << rest.message();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0]["id"], "m002");
  EXPECT_EQ((*rest)[0]["content"], "text 2");
}

// A trigger that aborts every DELETE makes the drain fail with the trigger's message.
TEST_F(QueriesTest, FetchMessagesBufferFailureKeepsTheRows) {
  connect();
  seed(kAccount, "1777@s.whatsapp.net", 3);
  execSql(
      "CREATE TRIGGER refuse BEFORE DELETE ON pending_messages "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
  auto r = queries().fetchMessages(kAccount, "1777@s.whatsapp.net", true, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "delete refused");
  // The trigger is dropped first, so that remaining() can drain and show that all 3 rows stayed.
  execSql("DROP TRIGGER refuse");
  EXPECT_EQ(remaining(kAccount, "1777@s.whatsapp.net"), 3u);
}

// Each case passes one text. The result holds a mapping only for a lookup that yields a
// phone-number JID with a user. Texts that do not parse as LIDs are never looked up, and lookup
// errors are logged without failing the call.
TEST_F(QueriesTest, ResolveLids) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> mapped;
    std::string lookup;  // the getPNForLID call expected, "" for none
    std::string log;
  };
  const Case cases[] = {
      {"mapped", "11@lid", "1555@s.whatsapp.net", "getPNForLID 11@lid", ""},
      {"phone-number JID", "1555@s.whatsapp.net", std::nullopt, "", ""},
      {"unparsable", "a.b.c@lid", std::nullopt, "", ""},
      {"no server", "abc", std::nullopt, "", ""},
      {"no mapping", "12@lid", std::nullopt, "getPNForLID 12@lid", ""},
      {"maps to a lid", "13@lid", std::nullopt, "getPNForLID 13@lid", ""},
      {"maps to a user-less JID", "14@lid", std::nullopt, "getPNForLID 14@lid", ""},
      {"device kept", "15:5@lid", "1666:5@s.whatsapp.net", "getPNForLID 15:5@lid", ""},
      {"key as given", "17:0@lid", "1777@s.whatsapp.net", "getPNForLID 17@lid", ""},
      {"lookup error", "16@lid", std::nullopt, "getPNForLID 16@lid",
       "[mervane] resolve_lids: GetPNForLID(16@lid) failed: sql: database is closed\n"},
  };
  FakeClientScript setup;
  // The fake answers lookups by the LID text it receives, as shown by the "17:0@lid" case whose
  // lookup arrives as "17@lid".
  setup.pnForLid = {{"11@lid", pn("1555")},
                    {"13@lid", lid("99")},
                    {"14@lid", pn("")},
                    {"15:5@lid", Jid{"1666:5@s.whatsapp.net", "1666", kUserServer}},
                    {"16@lid", Result<Jid>::Error("sql: database is closed")},
                    {"17@lid", pn("1777")}};
  connect(std::move(setup));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t callsBefore = lib_.calls().size();
    Result<Json> r = Json();
    // Every case succeeds, whatever its result.
    std::string log = stderrOf([&] { r = queries().resolveLIDs(kAccount, {c.text}); });
    ASSERT_TRUE(r.ok()) << r.message();
    Json expected = Json::object();
    // The output key is the text as given ("17:0@lid"), while the value is the mapped JID's full
    // text, so a device suffix such as ":5" survives.
    if (c.mapped) expected[c.text] = *c.mapped;
    EXPECT_EQ(*r, (Json{{"mappings", expected}}));
    EXPECT_EQ(log, c.log);
    auto calls = lib_.calls();
    std::vector<std::string> lookups;
    std::copy_if(calls.begin() + callsBefore, calls.end(), std::back_inserter(lookups),
                 [](const std::string& call) { return call.starts_with("getPNForLID"); });
    EXPECT_EQ(lookups,
              c.lookup.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.lookup});
  }

  // A repeated id gives one entry, and the unmapped 12@lid is simply absent.
  auto twice = queries().resolveLIDs(kAccount, {"11@lid", "12@lid", "11@lid"});
  ASSERT_TRUE(twice.ok()) << twice.message();
  EXPECT_EQ(twice->dump(), R"({"mappings":{"11@lid":"1555@s.whatsapp.net"}})");
}

// A parse failure fails the call with the text quoted and escaped. A failed or empty picture
// lookup is "" (the failure logged), and only parsed JIDs are looked up.
TEST_F(QueriesTest, GetProfilePicture) {
  struct Case {
    const char* name;
    std::string jid;
    std::optional<std::string> url;  // nullopt: the request fails
    std::string error;
    bool lookedUp;
    std::string log;
  };
  const Case cases[] = {
      {"picture", "1555@s.whatsapp.net", "https://pps.example/1555.jpg", "", true, ""},
      {"no info", "1666@s.whatsapp.net", "", "", true, ""},
      {"lookup fails", "1777@s.whatsapp.net", "", "", true,
       "[mervane] get_profile_picture: GetProfilePictureInfo(1777@s.whatsapp.net) failed: that "
       "user or group does not have a profile picture\n"},
      {"unparsable", "a.b.c@lid", std::nullopt,
       R"(parse_jid "a.b.c@lid": unexpected number of dots in JID)", false, ""},
      {"unparsable with escapes", "x\"y\\z\n@lid", std::nullopt,
       R"(parse_jid "x\"y\\z\n@lid": scripted failure)", false, ""},
  };
  // Makes the fake's parser reject this exact text with a scripted cause.
  lib_.parseFailures["x\"y\\z\n@lid"] = "scripted failure";
  FakeClientScript setup;
  // 1666 has no entry here and gets "" without a log line, while the 1777 lookup error is logged
  // and also gives "".
  setup.pictures = {
      {"1555@s.whatsapp.net", std::optional<std::string>("https://pps.example/1555.jpg")},
      {"1777@s.whatsapp.net", Result<std::optional<std::string>>::Error(
                                  "that user or group does not have a profile picture")}};
  connect(std::move(setup));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t callsBefore = lib_.calls().size();
    Result<Json> r = Json();
    std::string log = stderrOf([&] { r = queries().getProfilePicture(kAccount, c.jid); });
    EXPECT_EQ(log, c.log);
    if (c.url) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, (Json{{"url", *c.url}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    }
    auto calls = lib_.calls();
    std::vector<std::string> after(calls.begin() + callsBefore, calls.end());
    // A lookup happens only for the texts that parse, and it is made with the JID as given.
    EXPECT_EQ(anyStartsWith(after, "getProfilePictureInfo"), c.lookedUp);
    if (c.lookedUp) {
      EXPECT_TRUE(contains(after, "getProfilePictureInfo " + c.jid));
    }
  }
}

}  // namespace
}  // namespace mervane
