/*
 * Runs MessageBuffer against a real SQLite file in a fresh temporary directory per test. The
 * fixture reaches the connection through handleForTesting to install faults (triggers, a commit
 * hook), run raw SQL and trace every statement the connection starts. Scripted steps cover insert,
 * drain, wipe, distinct chats and reopen on one shared file, and each step clears the trace so it
 * can check whether its drain issued a DELETE. Further tests cover failed drains and batches,
 * unusable or oddly named paths, byte-exact text, racing threads and calls after Close.
 */
#include "store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/printers.h"

namespace mervane {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<DrainedRow>;

// The brace list follows BufferRow's field order (identifier, chatJid, authorJid, messageId,
// direction, sentAt, content), so the arguments are reordered here. The empty default author is
// stored as '', so a drain reports it as "" and not nullopt.
BufferRow Row(std::string identifier, std::string chat, std::string messageId,
              std::string content = "text", std::string author = "",
              std::string sentAt = "2024-03-05 07:08:09", std::string direction = "received") {
  return {std::move(identifier), std::move(chat),   std::move(author), std::move(messageId),
          std::move(direction),  std::move(sentAt), std::move(content)};
}

// A drained row; nullopt stands for a NULL column.
DrainedRow Drained(std::string messageId, std::optional<std::string> author,
                   std::optional<std::string> sentAt, std::optional<std::string> content,
                   std::string direction = "received") {
  // Fills DrainedRow in its field order: messageId, direction, then the three nullable columns.
  return {std::move(messageId), std::move(direction), std::move(author), std::move(sentAt),
          std::move(content)};
}

// ASSERT_EQ inside a void helper returns only from the helper: the failure is recorded, but the
// calling test goes on.
void ExecOrFail(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
}

// A fresh directory per test, holding the buffer file.
class BufferTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's writable buffer; an
  // ASSERT failure here skips the test body.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "messages-buffer.db").string();
    ReopenBuffer();
  }
  void TearDown() override {
    // The buffer is destroyed first so its connection is closed before its directory is removed.
    buffer_.reset();
    fs::remove_all(dir_);
  }

  void ReopenBuffer() {
    // The old connection is closed before the new one opens the same file.
    buffer_.reset();
    auto opened = MessageBuffer::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    buffer_ = std::move(opened).value();
    // Tracing belongs to a connection, so it is installed again on every new handle; statements_
    // itself outlives reopens.
    sqlite3_trace_v2(buffer_->handleForTesting(), SQLITE_TRACE_STMT, &RecordStatement,
                     &statements_);
  }

  // Drains the chat and returns the drained message ids, failing the test on an error.
  std::vector<std::string> DrainIds(const std::string& identifier, const std::string& chat,
                                    int64_t limit = 1000) {
    std::vector<std::string> ids;
    // EXPECT, not ASSERT, because the helper returns a value; on failure it returns no ids.
    auto drained = buffer_->Drain(identifier, chat, limit);
    EXPECT_TRUE(drained.ok()) << drained.message();
    if (drained.ok()) {
      for (const DrainedRow& row : *drained) ids.push_back(row.messageId);
    }
    return ids;
  }

  bool RanDelete() const {
    // Only Drain's delete and WipeAccount start with DELETE; the script clears the trace before
    // each step, so a wipe step never confuses a drain step.
    return std::any_of(statements_.begin(), statements_.end(),
                       [](const std::string& sql) { return sql.starts_with("DELETE"); });
  }

  static int RecordStatement(unsigned, void* context, void* stmt, void*) {
    // sqlite3_sql gives the statement's text as prepared, with its '?' placeholders, not with the
    // bound values.
    static_cast<std::vector<std::string>*>(context)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<MessageBuffer> buffer_;
  std::vector<std::string> statements_;  // every statement the buffer's connection started
};

// One script over one buffer file: each step acts and checks its outcome.
struct Step {
  // Filled by positional aggregate initialisation, so the factories below must supply every field
  // that comes before the one they need.
  enum Op { kInsert, kDrain, kWipe, kDistinct, kReopen, kRawSql } op;
  const char* name;
  BufferRow row = {};                   // kInsert
  std::string identifier = "";          // kDrain, kWipe, kDistinct
  std::string chat = "";                // kDrain
  int64_t limit = 0;                    // kDrain
  Rows rows = {};                       // kDrain: the rows expected
  std::vector<std::string> chats = {};  // kDistinct: the chats expected, sorted
  std::string sql = "";                 // kRawSql
};

Step Insert(const char* name, BufferRow row) {
  return {Step::kInsert, name, std::move(row)};
}
Step Drain(const char* name, std::string identifier, std::string chat, int64_t limit,
           Rows expected) {
  return {Step::kDrain,       name, {}, std::move(identifier), std::move(chat), limit,
          std::move(expected)};
}
Step Wipe(const char* name, std::string identifier) {
  return {Step::kWipe, name, {}, std::move(identifier)};
}
Step Distinct(const char* name, std::string identifier, std::vector<std::string> expected) {
  // The "", 0 and {} only stand in for chat, limit and rows, so that the expected chats reach the
  // right field.
  return {Step::kDistinct, name, {}, std::move(identifier), "", 0, {}, std::move(expected)};
}
Step Reopen(const char* name) {
  return {Step::kReopen, name};
}
Step RawSql(const char* name, std::string sql) {
  return {Step::kRawSql, name, {}, "", "", 0, {}, {}, std::move(sql)};
}

// The steps share one file and run in order, so each step's expectations depend on the steps
// before it. Example: chat a@s of +1 holds m1 to m5 (the duplicate m1 is ignored and keeps
// "hello"). The limit-2 drain returns m1 and m2 by row id even though m2's sent_at is older. m1,
// inserted again after being drained, gets a new and higher id, so it comes out after m5.
TEST_F(BufferTest, Script) {
  const Step script[] = {
      Insert("first m1", Row("+1", "a@s", "m1", "hello", "", "2024-03-05 10:00:00")),
      Insert("duplicate m1 is skipped, first values stay", Row("+1", "a@s", "m1", "changed")),
      Insert("m1 in another chat", Row("+1", "b@s", "m1", "other chat")),
      Insert("m1 in another account", Row("+2", "a@s", "m1", "other account")),
      Insert("m2 older history message with author and empty content",
             Row("+1", "a@s", "m2", "", "p@s", "2020-01-01 00:00:00")),
      Insert("m3 with empty sent_at", Row("+1", "a@s", "m3", "three", "", "")),
      Insert("m4 sent", Row("+1", "a@s", "m4", "four", "", "2024-03-05 10:00:04", "sent")),
      Insert("m5", Row("+1", "a@s", "m5", "five")),
      Reopen("reopening keeps the rows"),
      Distinct("each chat once", "+1", {"a@s", "b@s"}),
      Distinct("account without rows", "+9", {}),
      Drain("chat without rows", "+1", "none@s", 10, {}),
      Drain("oldest two by insertion, not by sent_at", "+1", "a@s", 2,
            {Drained("m1", "", "2024-03-05 10:00:00", "hello"),
             Drained("m2", "p@s", "2020-01-01 00:00:00", "")}),
      Drain("the next two", "+1", "a@s", 2,
            {Drained("m3", "", "", "three"),
             Drained("m4", "", "2024-03-05 10:00:04", "four", "sent")}),
      Insert("a drained message comes back when inserted again", Row("+1", "a@s", "m1", "again")),
      Drain("the rest, re-inserted m1 last", "+1", "a@s", 1000,
            {Drained("m5", "", "2024-03-05 07:08:09", "five"),
             Drained("m1", "", "2024-03-05 07:08:09", "again")}),
      Drain("drained chat is empty", "+1", "a@s", 1000, {}),
      RawSql("a row with NULLs written by another program",
             "INSERT INTO pending_messages (identifier, chat_jid, author_jid, message_id, "
             "direction, sent_at, content) VALUES ('+1', 'n@s', NULL, 'n1', 'received', NULL, "
             "NULL)"),
      Drain("NULL columns read as absent", "+1", "n@s", 10,
            {Drained("n1", std::nullopt, std::nullopt, std::nullopt)}),
      Wipe("wipe removes every chat of the account", "+1"),
      Drain("wiped chat", "+1", "b@s", 10, {}),
      Distinct("wiped account", "+1", {}),
      Distinct("other account untouched by drains and wipe", "+2", {"a@s"}),
      Drain("other account's row", "+2", "a@s", 10,
            {Drained("m1", "", "2024-03-05 07:08:09", "other account")}),
  };
  for (const Step& step : script) {
    SCOPED_TRACE(step.name);
    // Cleared per step so that RanDelete sees only this step's statements.
    statements_.clear();
    switch (step.op) {
      case Step::kInsert: {
        Status inserted = buffer_->Insert(step.row);
        EXPECT_TRUE(inserted.ok()) << inserted.message();
        break;
      }
      case Step::kDrain: {
        auto drained = buffer_->Drain(step.identifier, step.chat, step.limit);
        // ASSERT ends the whole script: every later step assumes this drain happened.
        ASSERT_TRUE(drained.ok()) << drained.message();
        EXPECT_EQ(*drained, step.rows);
        // Drain prepares its DELETE only when it selected rows, so an empty drain starts no
        // DELETE.
        EXPECT_EQ(RanDelete(), !drained->empty());
        break;
      }
      case Step::kWipe: {
        Status wiped = buffer_->WipeAccount(step.identifier);
        EXPECT_TRUE(wiped.ok()) << wiped.message();
        break;
      }
      case Step::kDistinct: {
        auto chats = buffer_->DistinctChatJIDs(step.identifier);
        ASSERT_TRUE(chats.ok()) << chats.message();
        // DISTINCT promises no order, so the result is sorted before comparing.
        std::sort(chats->begin(), chats->end());
        EXPECT_EQ(*chats, step.chats);
        break;
      }
      case Step::kReopen:
        ReopenBuffer();
        break;
      case Step::kRawSql:
        ExecOrFail(buffer_->handleForTesting(), step.sql);
        break;
    }
  }
}

// A drain whose DELETE or COMMIT fails returns that failure and leaves every row in place, with
// no transaction left open.
TEST_F(BufferTest, FailedDrainKeepsEveryRow) {
  struct Case {
    const char* name;
    void (*inject)(sqlite3*);
    void (*remove)(sqlite3*);
    const char* expected;  // the failure text, or "" for any
  };
  // An expected text of "" accepts any message; the commit hook's veto is checked only for
  // failing.
  const Case cases[] = {
      {"trigger aborts the delete",
       [](sqlite3* db) {
         ExecOrFail(db,
                    "CREATE TRIGGER no_delete BEFORE DELETE ON pending_messages "
                    "BEGIN SELECT RAISE(ABORT, 'boom'); END");
       },
       [](sqlite3* db) { ExecOrFail(db, "DROP TRIGGER no_delete"); }, "boom"},
      {"commit hook vetoes the commit",
       [](sqlite3* db) {
         sqlite3_commit_hook(
             db, [](void*) { return 1; }, nullptr);
       },
       [](sqlite3* db) { sqlite3_commit_hook(db, nullptr, nullptr); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's final drain emptied the chat, so the same ids are inserted afresh and
    // not ignored as duplicates.
    for (const char* id : {"m1", "m2", "m3"})
      ASSERT_TRUE(buffer_->Insert(Row("+1", "c@s", id)).ok());
    // Injected after the inserts so that only the drain meets the fault.
    c.inject(buffer_->handleForTesting());
    auto failed = buffer_->Drain("+1", "c@s", 2);
    EXPECT_FALSE(failed.ok());
    if (*c.expected != '\0') {
      EXPECT_EQ(failed.message(), c.expected);
    }
    // Removed before the check drain, which must succeed and also empties the chat for the next
    // case.
    c.remove(buffer_->handleForTesting());
    // All three rows, in their original order, show that the failed drain deleted nothing.
    EXPECT_EQ(DrainIds("+1", "c@s"), (std::vector<std::string>{"m1", "m2", "m3"}));
  }
}

// A batch row that fails, fails alone: even when its failure rolls the whole transaction back, the
// rows around it are stored and reported so; when the commit fails, no row claims success.
TEST_F(BufferTest, InsertBatchRowsFailAlone) {
  struct Case {
    const char* name;
    const char* trigger;  // SQL creating the fault, or nullptr
    bool vetoCommits;
    std::vector<bool> stored;  // per row of the batch below
  };
  const Case cases[] = {
      {"RAISE(ABORT) undoes only its statement",
       "CREATE TRIGGER reject BEFORE INSERT ON pending_messages WHEN NEW.message_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'rejected'); END",
       false,
       {true, false, true, true}},
      {"RAISE(ROLLBACK) undoes the whole transaction",
       "CREATE TRIGGER reject BEFORE INSERT ON pending_messages WHEN NEW.message_id = 'bad' "
       "BEGIN SELECT RAISE(ROLLBACK, 'rejected'); END",
       false,
       {true, false, true, true}},
      {"every commit vetoed", nullptr, true, {false, false, false, false}},
  };
  // The last row repeats ok1: INSERT OR IGNORE skips it and still reports success. Traced for
  // RAISE(ROLLBACK): ok1 succeeds, bad's rollback leaves autocommit on, so the loop stops with
  // next = 2. ok1 is inserted again on its own, then ok2 and the repeated ok1 go in one by one,
  // giving {true, false, true, true}.
  const std::vector<BufferRow> batch = {Row("+1", "c@s", "ok1"), Row("+1", "c@s", "bad"),
                                        Row("+1", "c@s", "ok2"), Row("+1", "c@s", "ok1")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = buffer_->handleForTesting();
    if (c.trigger) ExecOrFail(db, c.trigger);
    // With every commit vetoed, all four rows succeed inside the transaction and COMMIT then
    // fails. Each row is retried in autocommit, where the hook vetoes again, so all four report
    // failure.
    if (c.vetoCommits)
      sqlite3_commit_hook(
          db, [](void*) { return 1; }, nullptr);

    std::vector<Status> results = buffer_->InsertBatch(batch);
    ASSERT_EQ(results.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      EXPECT_EQ(results[i].ok(), c.stored[i]) << "row " << i << ": " << results[i].message();
    }
    if (c.trigger) {
      // The trigger's RAISE text comes back as the failed row's message.
      EXPECT_EQ(results[1].message(), "rejected");
    }

    if (c.trigger) ExecOrFail(db, "DROP TRIGGER reject");
    // Cleared in every case; removing a hook that was never set changes nothing.
    sqlite3_commit_hook(db, nullptr, nullptr);
    std::vector<std::string> expected;
    // Only the vetoed case stores nothing. Otherwise ok1 and ok2 are present once each, and this
    // drain empties the chat for the next case.
    if (c.stored[0]) expected = {"ok1", "ok2"};
    EXPECT_EQ(DrainIds("+1", "c@s"), expected);
  }
}

TEST_F(BufferTest, OpenCreatesTableAndIndex) {
  sqlite3_stmt* stmt = nullptr;
  // Finding both names shows that the schema's second statement, the index, ran as well as the
  // table.
  ASSERT_EQ(sqlite3_prepare_v2(buffer_->handleForTesting(),
                               "SELECT name FROM sqlite_master WHERE name IN "
                               "('pending_messages', 'idx_pending_lookup') ORDER BY name",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  std::vector<std::string> names;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  EXPECT_EQ(names, (std::vector<std::string>{"idx_pending_lookup", "pending_messages"}));
}

TEST_F(BufferTest, UnusableFileFailsWithSchemaError) {
  struct Case {
    const char* name;
    fs::path (*prepare)(const fs::path& dir);  // makes the fault, returns the path to open
  };
  const Case cases[] = {
      {"directory at the path",
       [](const fs::path& dir) {
         fs::create_directory(dir / "db");
         return dir / "db";
       }},
      {"file that is not a database",
       [](const fs::path& dir) {
         // 4096 bytes that do not begin with SQLite's file header.
         std::ofstream(dir / "garbage.db") << std::string(4096, 'x');
         return dir / "garbage.db";
       }},
      {"missing parent directory", [](const fs::path& dir) { return dir / "missing" / "x.db"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = MessageBuffer::Open(c.prepare(dir_).string());
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.message().starts_with("init buffer schema: ")) << opened.message();
  }
}

// SQLite on Debian parses "file:" names as URIs even without SQLITE_OPEN_URI; the buffer must
// still open the file literally named so, not "x.db" read-only.
TEST_F(BufferTest, RelativeFileColonPathOpensThatFile) {
  const fs::path previous = fs::current_path();
  // The name is relative, so it is resolved in dir_; the old working directory is restored
  // straight after Open, before any ASSERT can leave the test early.
  fs::current_path(dir_);
  auto opened = MessageBuffer::Open("file:x.db?mode=ro");
  fs::current_path(previous);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_TRUE((*opened)->Insert(Row("+1", "c@s", "m1")).ok());
  // The literal name, query part included, names the file created, and no "x.db" appears.
  EXPECT_TRUE(fs::exists(dir_ / "file:x.db?mode=ro"));
  EXPECT_FALSE(fs::exists(dir_ / "x.db"));
}

// Opened through a folder's descriptor, the buffer and its journal stay in that folder when the
// folder is renamed and another takes its name.
TEST_F(BufferTest, OpenedThroughAFolderDescriptorStaysThere) {
  const fs::path folder = dir_ / "whatsapp";
  fs::create_directory(folder);
  // An O_PATH descriptor keeps the directory itself, so /proc/self/fd/N/... keeps reaching it
  // after it is renamed.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto opened = MessageBuffer::Open("/proc/self/fd/" + std::to_string(fd) + "/messages-buffer.db");
  ASSERT_TRUE(opened.ok()) << opened.message();
  const fs::path moved = dir_ / "moved";
  fs::rename(folder, moved);
  fs::create_directory(folder);
  EXPECT_TRUE((*opened)->Insert(Row("+1", "c@s", "m1")).ok());
  EXPECT_TRUE((*opened)->Insert(Row("+1", "c@s", "m2")).ok());
  // Closing the buffer before the descriptor lets the connection finish its work through the
  // descriptor's folder.
  opened->reset();
  ::close(fd);
  // The new folder with the old name stays empty: neither the database nor any side file went
  // there.
  EXPECT_TRUE(fs::is_empty(folder));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((moved / "messages-buffer.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM pending_messages", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(BufferTest, TextRoundTripsByteExact) {
  // An embedded NUL, byte sequences that are not valid UTF-8, an empty string, and non-ASCII text
  // with markup characters.
  const std::string values[] = {
      std::string("a\0b", 3), "\xff", "\xc0\x80", "\xed\xa0\x80", "", "\u2028<&>",
  };
  // A chat name that equals "c@s" up to an embedded NUL; if text were cut at the NUL, this row
  // would join the c@s drain.
  BufferRow nulChat = Row("+1", std::string("c@s\0x", 5), "hidden");
  ASSERT_TRUE(buffer_->Insert(nulChat).ok());
  for (const std::string& value : values) {
    // The "id" prefix keeps every message id distinct, even for the empty value.
    ASSERT_TRUE(buffer_->Insert(Row("+1", "c@s", "id" + value, value, "a" + value, value)).ok());
  }
  auto drained = buffer_->Drain("+1", "c@s", 1000);
  ASSERT_TRUE(drained.ok()) << drained.message();
  // Exactly one row per value proves the NUL chat was kept apart from "c@s".
  ASSERT_EQ(drained->size(), std::size(values));  // the chat with the NUL stays apart
  for (size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*drained)[i], Drained("id" + values[i], "a" + values[i], values[i], values[i]));
  }
  EXPECT_EQ(DrainIds("+1", nulChat.chatJid), std::vector<std::string>{"hidden"});
}

// Inserts from many threads, single and batched, race a draining loop: every message comes out
// exactly once, each thread's messages in the order they went in, and no insert fails.
TEST_F(BufferTest, ConcurrentInsertsAndDrains) {
  // Even threads insert one row at a time into c0@s, odd threads insert batches of 100 into c1@s.
  // 2000 is a multiple of 100, so no partial batch is left unsent.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  constexpr int kBatch = 100;
  const std::string chats[] = {"c0@s", "c1@s"};
  // Durability is not under test here; without an fsync per insert the run takes a second, not 16.
  ExecOrFail(buffer_->handleForTesting(), "PRAGMA synchronous=OFF");
  std::atomic<int> failures = 0;
  std::atomic<int> running = kThreads;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string& chat = chats[t % 2];
      std::vector<BufferRow> batch;
      for (int i = 0; i < kPerThread; ++i) {
        BufferRow row = Row("+1", chat, std::to_string(t) + ":" + std::to_string(i));
        if (t % 2 == 0) {
          if (!buffer_->Insert(row).ok()) ++failures;
          continue;
        }
        batch.push_back(std::move(row));
        if (batch.size() == kBatch) {
          for (const Status& s : buffer_->InsertBatch(batch)) failures += s.ok() ? 0 : 1;
          batch.clear();
        }
      }
      --running;
    });
  }

  // seen counts how often each id is drained; lastIndex holds each thread's last drained index.
  std::map<std::string, int> seen;
  std::vector<int> lastIndex(kThreads, -1);
  int outOfOrder = 0;
  bool finalPass = false;
  // The loop ends only after a pass that began with every thread finished and drained nothing; a
  // final pass that still found rows is followed by another pass.
  for (;;) {
    // Inserts that finish before this read are all drained by the pass below.
    finalPass = running == 0;
    size_t drainedNow = 0;
    for (const std::string& chat : chats) {
      auto drained = buffer_->Drain("+1", chat, 1000);
      ASSERT_TRUE(drained.ok()) << drained.message();
      drainedNow += drained->size();
      for (const DrainedRow& row : *drained) {
        const std::string& id = row.messageId;
        ++seen[id];
        // Ids have the form "thread:index", for example "3:17".
        const int t = std::stoi(id.substr(0, id.find(':')));
        const int i = std::stoi(id.substr(id.find(':') + 1));
        // Within a thread, indices must come out strictly increasing, because rows are drained in
        // row-id order.
        if (i <= lastIndex[t]) ++outOfOrder;
        lastIndex[t] = i;
      }
    }
    if (finalPass && drainedNow == 0) break;
  }
  // Destroying the jthreads joins them; all have already finished their loops.
  threads.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(outOfOrder, 0);
  // 8 × 2000 = 16000 distinct ids, each seen exactly once by the check below.
  EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& e) { return e.second == 1; }));
}

TEST_F(BufferTest, CallsAfterCloseFailWithoutCrashing) {
  ASSERT_TRUE(buffer_->Insert(Row("+1", "c@s", "m1")).ok());
  buffer_->Close();
  // The second Close finds a null handle and returns at once.
  buffer_->Close();
  EXPECT_EQ(buffer_->Insert(Row("+1", "c@s", "m2")).message(), "sql: database is closed");
  EXPECT_EQ(buffer_->Drain("+1", "c@s", 10).message(), "sql: database is closed");
  EXPECT_EQ(buffer_->WipeAccount("+1").message(), "sql: database is closed");
  EXPECT_EQ(buffer_->DistinctChatJIDs("+1").message(), "sql: database is closed");
  std::vector<Status> batch = buffer_->InsertBatch({Row("+1", "c@s", "m3")});
  ASSERT_EQ(batch.size(), 1u);
  // Only failure is checked for the batch; each row gets the closed error.
  EXPECT_FALSE(batch[0].ok());
  ReopenBuffer();
  // Reopening the same path shows that the row stored before Close survived.
  EXPECT_EQ(DrainIds("+1", "c@s"), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace mervane
