// Incoming and history-synced messages: the pure rules of messages.h, then the handlers driven by
// fake account events delivered from foreign threads into a real SQLite buffer.
#include "messages.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "intake.h"
#include "testing/bridge_parts.h"
#include "testing/fake_chat_library.h"
#include "testing/printers.h"

namespace mervane {
namespace {

using Rows = std::vector<DrainedRow>;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr int64_t k20240305_070809 = 1709622489;  // 2024-03-05 07:08:09 UTC

// A record with only a conversation text; an empty t gives a protocol-only record.
MessageContent text(std::string t) {
  MessageContent m;
  m.conversation = std::move(t);
  return m;
}

// ---- rules ----

TEST(ExtractTextTest, KindsPlaceholdersAndPrecedence) {
  // Builds a record by letting set fill chosen kinds on an otherwise empty MessageContent.
  auto with = [](std::function<void(MessageContent&)> set) {
    MessageContent m;
    set(m);
    return std::optional<MessageContent>(m);
  };
  struct Case {
    const char* name;
    std::optional<MessageContent> msg;
    bool dropped;
    std::string text;
  };
  // Each case checks both rules on one record: dropped is what isProtocolOnly must return, and
  // text is what extractText must give.
  const Case cases[] = {
      {"absent message", std::nullopt, true, ""},
      // What the projection gives for a protocol message, an edit, a V2/V3 poll or a wrapper
      // alone: none of the kinds.
      {"no known kind", MessageContent{}, true, ""},
      {"empty conversation only", text(""), true, ""},
      {"conversation", text("hello"), false, "hello"},
      {"text kept as it is", text("  <b>&amp;\n "), false, "  <b>&amp;\n "},
      {"empty conversation beside image", with([](auto& m) {
         // An empty conversation does not decide, so the caption-less image after it yields its
         // placeholder.
         m.conversation = "";
         m.imageCaption = "";
       }),
       false, "[image]"},
      {"conversation before extended text", with([](auto& m) {
         m.conversation = "plain";
         m.extendedText = "extended";
       }),
       false, "plain"},
      {"extended text", with([](auto& m) { m.extendedText = "see https://x"; }), false,
       "see https://x"},
      {"empty extended text alone is content", with([](auto& m) { m.extendedText = ""; }), false,
       ""},
      {"empty extended text falls through to image caption", with([](auto& m) {
         m.extendedText = "";
         m.imageCaption = "cap";
       }),
       false, "cap"},
      {"image caption", with([](auto& m) { m.imageCaption = "beach"; }), false, "beach"},
      {"image without caption", with([](auto& m) { m.imageCaption = ""; }), false, "[image]"},
      {"video caption", with([](auto& m) { m.videoCaption = "clip"; }), false, "clip"},
      {"video without caption", with([](auto& m) { m.videoCaption = ""; }), false, "[video]"},
      {"caption-less image beats captioned video", with([](auto& m) {
         m.imageCaption = "";
         m.videoCaption = "clip";
       }),
       false, "[image]"},
      {"audio", with([](auto& m) { m.audioPtt = false; }), false, "[audio]"},
      {"voice note", with([](auto& m) { m.audioPtt = true; }), false, "[voice note]"},
      {"document caption beats file name", with([](auto& m) {
         m.document = MessageContent::Document{"the report", "f.pdf"};
       }),
       false, "the report"},
      {"document file name", with([](auto& m) {
         m.document = MessageContent::Document{"", "f.pdf"};
       }),
       false, "[document: f.pdf]"},
      {"bare document", with([](auto& m) { m.document = MessageContent::Document{}; }), false,
       "[document]"},
      {"sticker", with([](auto& m) { m.sticker = true; }), false, "[sticker]"},
      {"contact card", with([](auto& m) { m.contact = true; }), false, "[contact card]"},
      {"location", with([](auto& m) { m.location = true; }), false, "[location]"},
      {"reaction", with([](auto& m) { m.reactionText = "👍"; }), false, "[reaction: 👍]"},
      {"empty reaction", with([](auto& m) { m.reactionText = ""; }), false, "[reaction: ]"},
      {"first-version poll", with([](auto& m) { m.pollName = "Lunch?"; }), false, "[poll: Lunch?]"},
      {"unnamed poll", with([](auto& m) { m.pollName = ""; }), false, "[poll: ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isProtocolOnly(c.msg), c.dropped);
    EXPECT_EQ(extractText(c.msg), c.text);
  }

  // Every kind at once, then the earliest one removed step by step: each step must be decided by
  // the next kind in order, and the record stays content until the last kind is gone.
  MessageContent all;
  // Every kind is present but its text is empty, so each step below yields a placeholder or an
  // empty text, never a caption.
  all.conversation = "";
  all.extendedText = "";
  all.imageCaption = "";
  all.videoCaption = "";
  all.audioPtt = false;
  all.document = MessageContent::Document{};
  all.sticker = all.contact = all.location = true;
  all.reactionText = "";
  all.pollName = "";
  // Each pair gives the text expected for the record as it stands, then the removal that hands the
  // decision to the next kind. The empty conversation and the empty extended text only fall
  // through, so the first text is "[image]". Extended text goes last, showing that alone it still
  // counts as content, with text "".
  const std::vector<std::pair<std::string, std::function<void(MessageContent&)>>> order = {
      {"[image]", [](auto& m) { m.imageCaption.reset(); }},
      {"[video]", [](auto& m) { m.videoCaption.reset(); }},
      {"[audio]", [](auto& m) { m.audioPtt.reset(); }},
      {"[document]", [](auto& m) { m.document.reset(); }},
      {"[sticker]", [](auto& m) { m.sticker = false; }},
      {"[contact card]", [](auto& m) { m.contact = false; }},
      {"[location]", [](auto& m) { m.location = false; }},
      {"[reaction: ]", [](auto& m) { m.reactionText.reset(); }},
      {"[poll: ]", [](auto& m) { m.pollName.reset(); }},
      {"", [](auto& m) { m.extendedText.reset(); }},
  };
  for (const auto& [expected, remove] : order) {
    SCOPED_TRACE("precedence " + expected);
    EXPECT_FALSE(isProtocolOnly(all));
    EXPECT_EQ(extractText(all), expected);
    remove(all);
  }
  EXPECT_TRUE(isProtocolOnly(all));  // only the empty conversation is left
}

TEST(FormatUTCTest, CalendarAndExtremes) {
  // The int64 extremes show that formatUTC neither overflows nor truncates a twelve-digit year
  // with a sign.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {k20240305_070809, "2024-03-05 07:08:09"},
      {951825600, "2000-02-29 12:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {-62135596801, "0000-12-31 23:59:59"},
      {-62167219201, "-0001-12-31 23:59:59"},
      {kMax, "292277026596-12-04 15:30:07"},
      {kMin, "-292277022657-01-27 08:29:52"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatUTC(c.seconds), c.text);
  }
}

// ---- handlers ----

// The intake behind the account table, over a temporary data directory with the registered account
// "+1555" whose events reach the intake as the library delivers them, under a time zone half an
// hour off the hour so that any local-time conversion shows.
class MessagesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The caller's TZ is saved here and restored in TearDown, so later tests see the environment
    // unchanged.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();

    // mkdtemp fills in the XXXXXX in place, so tmpl then names the directory it created.
    char tmpl[] = "/tmp/messages_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // parts_ uses the fakes declared before it. Members are destroyed in reverse order, so those
    // fakes outlive it.
    parts_ = std::make_unique<BridgeParts>(lib_, clock_, random_, dir_);
    account_ = addAccount("1555");
  }

  void TearDown() override {
    // The parts go first so the buffer's database files are released before the directory holding
    // them is removed.
    parts_.reset();
    std::filesystem::remove_all(dir_);
    if (savedTz_)
      ::setenv("TZ", savedTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Registers the account "+<user>" and returns its fake client.
  std::shared_ptr<FakeClient> addAccount(const std::string& user) {
    // The paired store must exist before openExisting can open the account. The client returned is
    // the last one the fake library recorded.
    FakeChatLibrary::writePairedStore(parts_->folder.accountStore("+" + user), user);
    auto state = parts_->accounts.openExisting("+" + user);
    EXPECT_TRUE(state.ok()) << state.message();
    return lib_.clients().back();
  }

  MessageBuffer& buffer() { return *parts_->buffer; }

  // Delivers the event as the library does: on a thread of its own.
  static void deliver(FakeClient& client, const ChatEvent& event) {
    // Joining keeps delivery synchronous for the test, while the handler still runs on a thread
    // other than the test's own.
    std::thread([&] { client.emit(event); }).join();
  }
  void deliver(const ChatEvent& event) { deliver(*account_, event); }

  Rows drain(const std::string& chat, const std::string& identifier = "+1555") {
    // At most 1000 rows per call; the 12000-message test loops until a drain returns nothing.
    auto rows = buffer().Drain(identifier, chat, 1000);
    EXPECT_TRUE(rows.ok()) << rows.message();
    return rows.ok() ? *rows : Rows{};
  }

  // Makes every insert of message id `id` fail with "injected failure".
  void failInsertsOf(const std::string& id) {
    // A temporary trigger aborts only inserts of this id. The id is placed between single quotes
    // as it is, so it must contain none itself.
    std::string sql =
        "CREATE TEMP TRIGGER fail_one BEFORE INSERT ON pending_messages WHEN NEW.message_id = '" +
        id + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;";
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(buffer().handleForTesting(), sql.c_str(), nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    // sqlite3_free accepts null, so this runs whether or not an error text was set.
    sqlite3_free(err);
  }

  static DrainedRow row(const std::string& id, const std::string& direction,
                        const std::string& author, const std::string& sentAt,
                        const std::string& content) {
    return {id, direction, author, sentAt, content};
  }

  FakeChatLibrary lib_;
  FakeClock clock_;
  FakeRandom random_;
  std::string dir_;
  std::optional<std::string> savedTz_;
  std::unique_ptr<BridgeParts> parts_;
  std::shared_ptr<FakeClient> account_;
};

const Jid kGroup{"120363001@g.us", "120363001", "g.us"};
const Jid kPeer{"491511234@s.whatsapp.net", "491511234", "s.whatsapp.net"};
// Same user and server as kPeer, but the text carries the device part ":12", which the group case
// expects to see kept in the author.
const Jid kPeerDevice{"491511234:12@s.whatsapp.net", "491511234", "s.whatsapp.net"};
const Jid kLid{"98765@lid", "98765", "lid"};

IncomingMessage live(std::string id, Jid chat, Jid sender, bool fromMe,
                     std::optional<MessageContent> msg) {
  IncomingMessage m;
  m.id = std::move(id);
  m.chat = std::move(chat);
  m.sender = std::move(sender);
  m.fromMe = fromMe;
  // Every live message carries the same instant, so all cases expect the same sent_at text.
  m.timestamp = k20240305_070809;
  m.message = std::move(msg);
  return m;
}

TEST_F(MessagesTest, LiveMessageRows) {
  struct Case {
    const char* name;
    IncomingMessage evt;
    Rows rows;  // what the chat holds afterwards
  };
  const std::string at = "2024-03-05 07:08:09";
  const Case cases[] = {
      {"received in a group: the sender's whole JID is the author",
       live("G1", kGroup, kPeerDevice, false, text("hi all")),
       {row("G1", "received", kPeerDevice.text, at, "hi all")}},
      {"sent to a group: no author",
       live("G2", Jid{"120363002@g.us", "120363002", "g.us"}, kPeerDevice, true, text("mine")),
       {row("G2", "sent", "", at, "mine")}},
      {"received one-to-one: no author",
       live("P1", kPeer, kPeerDevice, false, text("hey")),
       {row("P1", "received", "", at, "hey")}},
      {"received on a lid chat: stored under the lid, no author",
       live("L1", kLid, kLid, false, text("lid")),
       {row("L1", "received", "", at, "lid")}},
      {"placeholder content",
       live("I1", Jid{"4917@s.whatsapp.net", "4917", "s.whatsapp.net"}, kPeer, false,
            [] {
              MessageContent m;
              m.imageCaption = "";
              return m;
            }()),
       {row("I1", "received", "", at, "[image]")}},
      {"empty message id: dropped",
       live("", Jid{"4918@s.whatsapp.net", "4918", "s.whatsapp.net"}, kPeer, false, text("x")),
       Rows{}},
      {"no known kind: dropped",
       live("N1", Jid{"4919@s.whatsapp.net", "4919", "s.whatsapp.net"}, kPeer, false,
            MessageContent{}),
       Rows{}},
      {"absent message: dropped",
       live("N2", Jid{"4920@s.whatsapp.net", "4920", "s.whatsapp.net"}, kPeer, false, std::nullopt),
       Rows{}},
  };
  // Each case drains only its own chat, and every case has a distinct chat, so no case sees
  // another's rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    deliver(c.evt);
    // Dropped messages log nothing; only a failed insert writes a line.
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(drain(c.evt.chat.text), c.rows);
  }

  // The stored time is UTC whatever zone the process runs in, and whatever the instant.
  IncomingMessage early = live("T1", kPeer, kPeer, false, text("t"));
  // One second before the epoch checks the floor division: the row must land on the last second of
  // 1969.
  early.timestamp = -1;
  deliver(early);
  EXPECT_EQ(drain(kPeer.text), Rows({row("T1", "received", "", "1969-12-31 23:59:59", "t")}));
}

HistoryEntry entry(std::string keyId, bool fromMe, uint64_t ts, std::string participant,
                   std::optional<MessageContent> msg) {
  return HistoryEntry{std::move(keyId), fromMe, ts, std::move(participant), std::move(msg)};
}

HistorySync batch(std::string syncType, std::vector<HistoryConversation> conversations) {
  // hasData is true, so the handler processes the batch.
  return HistorySync{true, std::move(syncType), std::move(conversations)};
}

TEST_F(MessagesTest, HistoryRows) {
  const std::string at = "2024-03-05 07:08:09";
  const std::string author = "4915@s.whatsapp.net";
  const uint64_t ts = k20240305_070809;
  // Five conversations: one without an id, skipped whole; a group whose entries hit each skip rule
  // and edge timestamp; a one-to-one chat; and two short ids. Of those two, the expected authors
  // show "@g.us" is taken as a group and "g.us" is not.
  HistorySync sync =
      batch("FULL",
            {
                {"", {entry("E1", false, ts, author, text("lost"))}},  // no conversation id
                {kGroup.text,
                 {
                     entry("H1", false, ts, author, text("from a member")),
                     entry("H2", true, ts, author, text("from me")),
                     entry("", false, ts, author, text("no key id")),
                     entry("H3", false, ts, author, MessageContent{}),  // protocol only
                     entry("H4", false, ts, "", text("no participant")),
                     entry("H5", false, 0, author, text("no timestamp")),
                     entry("H6", false, std::numeric_limits<uint64_t>::max(), author, text("max")),
                     entry("H7", false, uint64_t{1} << 63, author, text("2^63")),
                 }},
                {kPeer.text, {entry("U1", false, ts, author, text("one-to-one"))}},
                {"@g.us", {entry("S1", false, ts, author, text("shortest group id"))}},
                {"g.us", {entry("S2", false, ts, author, text("four characters"))}},
            });
  CaptureStderr();
  deliver(sync);
  // 9 = H1, H2, H4, H5, H6, H7 + U1 + S1 + S2. E1, the keyless entry and the protocol-only H3 are
  // not counted.
  EXPECT_EQ(GetCapturedStderr(),
            "[mervane] history_sync(+1555): type=FULL conversations=5\n"
            "[mervane] history_sync(+1555): buffered 9 new messages\n");

  // The conversation without an id left no row, not even under the empty chat name.
  EXPECT_EQ(drain(""), Rows{});
  EXPECT_EQ(drain(kGroup.text),
            Rows({
                row("H1", "received", author, at, "from a member"),
                row("H2", "sent", "", at, "from me"),
                row("H4", "received", "", at, "no participant"),
                row("H5", "received", author, "1970-01-01 00:00:00", "no timestamp"),
                row("H6", "received", author, "1969-12-31 23:59:59", "max"),
                row("H7", "received", author, "-292277022657-01-27 08:29:52", "2^63"),
            }));
  EXPECT_EQ(drain(kPeer.text), Rows({row("U1", "received", "", at, "one-to-one")}));
  EXPECT_EQ(drain("@g.us"), Rows({row("S1", "received", author, at, "shortest group id")}));
  // No author, although the entry names a participant, so "g.us" was not treated as a group.
  EXPECT_EQ(drain("g.us"), Rows({row("S2", "received", "", at, "four characters")}));
}

// Writes "ROW\n" to stderr for every row SQLite adds, so row writes show among the log lines.
void markRow(void*, int op, const char*, const char*, sqlite3_int64) {
  // The hook runs on the inserting thread, so each marker lands in the captured stderr in order
  // among the handler's log lines.
  if (op == SQLITE_INSERT) (void)!::write(2, "ROW\n", 4);
}

TEST_F(MessagesTest, HistoryLogLines) {
  sqlite3* db = buffer().handleForTesting();
  const struct {
    const char* name;
    HistorySync evt;
    std::string log;
  } cases[] = {
      {"opening line counts every conversation, before any row",
       batch("RECENT", {{"", {entry("A", false, 1, "", text("a"))}},
                        {kPeer.text, {entry("B", false, 1, "", text("b"))}}}),
       "[mervane] history_sync(+1555): type=RECENT conversations=2\n"
       "ROW\n"
       "[mervane] history_sync(+1555): buffered 1 new messages\n"},
      {"missing sync type is the enumeration's zero value", batch("", {}),
       "[mervane] history_sync(+1555): type=INITIAL_BOOTSTRAP conversations=0\n"
       "[mervane] history_sync(+1555): buffered 0 new messages\n"},
      {"no data: nothing at all",
       HistorySync{false, "FULL", {{kGroup.text, {entry("C", false, 1, "", text("c"))}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3_update_hook(db, markRow, nullptr);
    CaptureStderr();
    deliver(c.evt);
    std::string log = GetCapturedStderr();
    // The hook is cleared right after each capture so that no marker escapes the case.
    sqlite3_update_hook(db, nullptr, nullptr);
    EXPECT_EQ(log, c.log);
  }
  // The no-data case must not have buffered "C".
  EXPECT_EQ(drain(kGroup.text), Rows{});
}

TEST_F(MessagesTest, RepeatedMessagesKeepTheirFirstRow) {
  const std::string at = "2024-03-05 07:08:09";
  for (const char* id : {"D1", "D2"}) {
    IncomingMessage m = live(id, kPeer, kPeer, false, text(std::string("first ") + id));
    deliver(m);
  }
  // D0 comes through history with timestamp 0, so its first row carries the epoch as its time.
  deliver(batch("FULL", {{kPeer.text, {entry("D0", false, 0, "", text("first D0"))}}}));

  CaptureStderr();
  // All three ids are already buffered, yet the log must count 3: an insert that leaves an
  // existing row in place still reports success, so the count is of successful inserts, not of new
  // rows.
  deliver(batch("FULL",
                {{kPeer.text,
                  {entry("D0", true, 5, "", text("again")), entry("D1", true, 5, "", text("again")),
                   entry("D2", true, 5, "", text("again"))}}}));
  EXPECT_EQ(GetCapturedStderr(),
            "[mervane] history_sync(+1555): type=FULL conversations=1\n"
            "[mervane] history_sync(+1555): buffered 3 new messages\n");
  // Each row keeps its first content, direction and time, although the repeats came as "sent" with
  // other texts and timestamps.
  EXPECT_EQ(
      drain(kPeer.text),
      Rows({row("D1", "received", "", at, "first D1"), row("D2", "received", "", at, "first D2"),
            row("D0", "received", "", "1970-01-01 00:00:00", "first D0")}));

  // Once drained, the same message is new again.
  deliver(batch("FULL", {{kPeer.text, {entry("D1", true, 5, "", text("again"))}}}));
  // Draining removed the row, so this repeat is stored as given, sent at 5 seconds past the epoch.
  EXPECT_EQ(drain(kPeer.text), Rows({row("D1", "sent", "", "1970-01-01 00:00:05", "again")}));
}

TEST_F(MessagesTest, OneFailedInsertLosesOnlyItsMessage) {
  failInsertsOf("BAD");

  CaptureStderr();
  deliver(live("BAD", kPeer, kPeer, false, text("x")));
  deliver(live("OK", kPeer, kPeer, false, text("y")));
  // Only the failing message writes a line; "OK" is stored without a log.
  EXPECT_EQ(GetCapturedStderr(), "[mervane] buffer.Insert(+1555): injected failure\n");
  ASSERT_EQ(drain(kPeer.text).size(), 1u);

  // A batch large enough to be written in several pieces, the failing message in the middle.
  constexpr int kMessages = 12000;
  std::vector<std::string> ids;
  HistoryConversation conv{kGroup.text, {}};
  // With chunks of 5000 rows, the 12000 entries plus LAST go in as 5000, 5000 and 2001 rows; BAD,
  // at index 6000, falls in the second chunk.
  for (int i = 0; i < kMessages; ++i) {
    std::string id = i == 6000 ? "BAD" : "M" + std::to_string(i);
    conv.messages.push_back(entry(id, false, 1, "", text(id)));
    if (id != "BAD") ids.push_back(id);
  }
  CaptureStderr();
  deliver(batch("FULL", {conv, {kPeer.text, {entry("LAST", false, 1, "", text("z"))}}}));
  // 12000 = the 11999 group messages other than BAD, plus LAST. The single failure is logged
  // between the opening and closing lines.
  EXPECT_EQ(GetCapturedStderr(),
            "[mervane] history_sync(+1555): type=FULL conversations=2\n"
            "[mervane] buffer.Insert(history +1555): injected failure\n"
            "[mervane] history_sync(+1555): buffered 12000 new messages\n");

  std::vector<std::string> drained;
  // Drain returns at most 1000 rows per call, so it repeats until empty; the ids must come back in
  // insertion order, with only BAD missing.
  for (Rows rows; !(rows = drain(kGroup.text)).empty();)
    for (const DrainedRow& r : rows) drained.push_back(r.messageId);
  EXPECT_EQ(drained, ids);
  EXPECT_EQ(drain(kPeer.text).size(), 1u);
}

TEST_F(MessagesTest, ConcurrentAccountsWhileDraining) {
  auto second = addAccount("1666");
  const std::vector<std::string> chats = {"1@s.whatsapp.net", "2@g.us", "3@s.whatsapp.net"};
  constexpr int kLive = 150, kBatchEvery = 50, kPerConversation = 30;
  // 150 live + 150 / 50 = 3 batches × 3 chats × 30 entries = 420 rows per account, 840 in all.
  constexpr int kPerAccount = kLive + kLive / kBatchEvery * 3 * kPerConversation;

  // Each account delivers live messages one by one and, between them, history batches.
  auto produce = [&](FakeClient& client) {
    for (int i = 0; i < kLive; ++i) {
      const std::string& chat = chats[i % chats.size()];
      client.emit(live("L" + std::to_string(i), Jid{chat, "", chat.substr(chat.find('@') + 1)},
                       kPeer, false, text("l")));
      // A batch follows every 50th live message (i = 49, 99, 149).
      if (i % kBatchEvery != kBatchEvery - 1) continue;
      HistorySync sync = batch("RECENT", {});
      for (const std::string& c : chats) {
        HistoryConversation conv{c, {}};
        for (int j = 0; j < kPerConversation; ++j)
          conv.messages.push_back(
              entry("H" + std::to_string(i) + "-" + std::to_string(j), false, 1, "", text("h")));
        sync.conversations.push_back(conv);
      }
      client.emit(sync);
    }
  };

  CaptureStderr();
  // The main thread drains while both producers insert, so writes and drains contend for the
  // buffer at once.
  std::atomic<int> running{2};
  std::thread a([&] {
    produce(*account_);
    --running;
  });
  std::thread b([&] {
    produce(*second);
    --running;
  });

  std::map<std::string, int> seen;  // "account chat id" -> times drained
  int failedDrains = 0;
  auto drainAll = [&] {
    size_t got = 0;
    for (const char* identifier : {"+1555", "+1666"}) {
      for (const std::string& chat : chats) {
        // Small drains of 50 rows interleave many times with the producers' inserts.
        auto rows = buffer().Drain(identifier, chat, 50);
        if (!rows.ok()) {
          ++failedDrains;
          continue;
        }
        for (const auto& r : *rows)
          ++seen[std::string(identifier) + " " + chat + " " + r.messageId];
        got += rows->size();
      }
    }
    return got;
  };
  while (running > 0) drainAll();
  a.join();
  b.join();
  // After the joins, drain passes repeat until one returns nothing, which collects the rows still
  // left.
  while (drainAll() > 0) {
  }
  std::string log = GetCapturedStderr();

  EXPECT_EQ(failedDrains, 0);
  EXPECT_EQ(log.find("buffer.Insert"), std::string::npos) << log;
  // Each of the 840 rows must be drained exactly once: none lost under concurrent draining, none
  // delivered twice.
  EXPECT_EQ(seen.size(), size_t{2 * kPerAccount});
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

}  // namespace
}  // namespace mervane
