// MessageBuffer: the SQLite file "messages-buffer.db" that keeps incoming and history-synced
// messages of every account until the host drains them.
//
// Threading: every method may be called from any thread. One connection is shared and guarded by
// one mutex, held for each insert and across a whole drain transaction, so an insert from a
// library thread can neither fail with "database is locked" nor join (and roll back with) a drain.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared.h"

namespace mervane {

// A row to insert.
struct BufferRow {
  std::string identifier, chatJid, authorJid, messageId, direction, sentAt, content;
};

// A row taken out by Drain. The columns that may be NULL are nullopt when they are (the bridge
// writes '', never NULL, but another program may have written the file).
struct DrainedRow {
  std::string messageId;  // the chat service's id, not the row number
  std::string direction;
  std::optional<std::string> authorJid, sentAt, content;
  bool operator==(const DrainedRow&) const = default;
};

class MessageBuffer {
 public:
  // Opens (creating if missing) the buffer at path, taken as it is (see literalPathVfs), applies
  // the schema and checks that the file can be written. Failure: "init buffer schema: " or "buffer
  // not writable: " + SQLite's message (a read-only buffer: "attempt to write a readonly
  // database"); the file is left unchanged.
  static Result<std::unique_ptr<MessageBuffer>> Open(const std::string& path);
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // INSERT OR IGNORE of one row; "" is stored as '', never NULL. Failure: SQLite's message.
  Status Insert(const BufferRow& row);
  // Inserts rows in one transaction; each row still succeeds or fails on its own. Returns one
  // Status per row, in order: success means the row is stored (or was already present), also when
  // another row's failure or a failed commit undid the transaction. Used for history batches.
  std::vector<Status> InsertBatch(const std::vector<BufferRow>& rows);
  // Returns and deletes the chat's `limit` oldest rows (in the order they were buffered) in one
  // transaction. Failure: SQLite's message; every row stays.
  Result<std::vector<DrainedRow>> Drain(const std::string& identifier, const std::string& chatJid,
                                        int64_t limit);
  Status WipeAccount(const std::string& identifier);
  Result<std::vector<std::string>> DistinctChatJIDs(const std::string& identifier);
  // Closes the handle; later calls fail with "sql: database is closed". Safe to call twice.
  void Close();

  // The raw handle, for tests that install triggers or hooks. Not for production code.
  sqlite3* handleForTesting() { return db_; }

 private:
  struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

  explicit MessageBuffer(sqlite3* db) : db_(db) {}
  // The statement cached in slot, prepared from sql on first use. Requires mu_ and an open db_.
  Result<sqlite3_stmt*> cached(Stmt& slot, const char* sql);
  // One INSERT OR IGNORE in whatever transaction is open. Requires mu_ and an open db_.
  Status insertLocked(const BufferRow& row);

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_; null after Close
  // Prepared once, finalized before the handle closes; guarded by mu_.
  Stmt insert_, selectPending_, wipe_, distinctChats_;
};

}  // namespace mervane
