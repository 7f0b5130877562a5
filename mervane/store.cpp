#include "store.h"

#include <iterator>
#include <utility>

#include "literal_path_vfs.h"

namespace mervane {
namespace {

// Both statements go through sqlite3_exec: a single prepare would run the first and silently
// skip the index.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS pending_messages ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " identifier TEXT NOT NULL,"
    " chat_jid TEXT NOT NULL,"
    " author_jid TEXT,"
    " message_id TEXT NOT NULL,"
    " direction TEXT NOT NULL,"
    " sent_at TEXT,"
    " content TEXT,"
    " UNIQUE(identifier, chat_jid, message_id)"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_pending_lookup ON pending_messages(identifier, chat_jid, id);";

constexpr char kInsert[] =
    "INSERT OR IGNORE INTO pending_messages"
    " (identifier, chat_jid, author_jid, message_id, direction, sent_at, content)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)";

constexpr char kSelectPending[] =
    "SELECT id, author_jid, message_id, direction, sent_at, content"
    " FROM pending_messages"
    " WHERE identifier = ? AND chat_jid = ?"
    " ORDER BY id"
    " LIMIT ?";

constexpr char kDeletePrefix[] = "DELETE FROM pending_messages WHERE id IN (";

constexpr char kWipe[] = "DELETE FROM pending_messages WHERE identifier = ?";

constexpr char kDistinctChats[] =
    "SELECT DISTINCT chat_jid FROM pending_messages WHERE identifier = ?";

// The text Go's database/sql gives for a closed handle; callers only log or relay it.
constexpr char kClosed[] = "sql: database is closed";

// Only a backstop: the buffer's one connection is serialised by mu_, so waiting happens only when
// another process holds the file.
constexpr int kBusyTimeoutMs = 5000;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

Status lastError(sqlite3* db) {
  return Status::Error(sqlite3_errmsg(db));
}

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return lastError(db);
  return Status::Ok();
}

// std::string::data() is never null, so "" binds as an empty text and never as NULL. The 64-bit
// length keeps a text past 2 GiB from being cut at its first NUL: SQLite refuses it instead.
int bindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Reads a TEXT column byte for byte (embedded NULs and invalid UTF-8 included). False only when
// SQLite could not allocate the text; a NULL column must be told apart with sqlite3_column_type.
bool readText(sqlite3_stmt* stmt, int column, std::string* out) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int bytes = sqlite3_column_bytes(stmt, column);
  if (text == nullptr) {
    if (sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) return false;
    out->clear();
    return true;
  }
  out->assign(text, static_cast<size_t>(bytes));
  return true;
}

// readText for a column that may be NULL, which reads as nullopt.
bool readNullableText(sqlite3_stmt* stmt, int column, std::optional<std::string>* out) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
    out->reset();
    return true;
  }
  return readText(stmt, column, &out->emplace());
}

// Resets a cached statement on every way out, so that it holds no read lock and the next user
// finds it ready.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Cursor() { sqlite3_reset(stmt_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// Rolls the open transaction back unless it committed. A failed COMMIT may leave the transaction
// open (SQLITE_BUSY) or already rolled back (a commit hook's veto); ROLLBACK's own failure, such
// as "no transaction is active", is ignored either way.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status commit() {
    Status status = exec(db_, "COMMIT");
    committed_ = status.ok();
    return status;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

// SQLite opens a file it may not write (mode, owner, an immutable flag) read-only without a word,
// and a directory that refuses the journal fails only the first write: either way start-up would
// succeed and every insert fail later. A write in a transaction that is rolled back proves the
// buffer writable and leaves the file as it was.
Status checkWritable(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
    return lastError(db);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> read(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return lastError(db);
  const int version = sqlite3_column_int(raw, 0);
  read.reset();

  if (Status begun = exec(db, "BEGIN IMMEDIATE"); !begun.ok()) return begun;
  Transaction transaction(db);  // never committed
  const std::string rewrite = "PRAGMA user_version = " + std::to_string(version);
  return exec(db, rewrite.c_str());
}

}  // namespace

Result<std::unique_ptr<MessageBuffer>> MessageBuffer::Open(const std::string& path) {
  // Debian builds SQLite with SQLITE_USE_URI=1, so a name starting "file:" is parsed as a URI even
  // without SQLITE_OPEN_URI, and its "?mode=ro" or "#" would pick another file or other options.
  // "./" keeps every relative name literal (also ":memory:" and "").
  const std::string name = path.starts_with('/') ? path : "./" + path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 literalPathVfs());
  // SQLite hands out a handle even when the open fails; it must be closed all the same.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  auto failure = [&] {
    const std::string cause = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Result<std::unique_ptr<MessageBuffer>>::Error("init buffer schema: " + cause);
  };
  if (rc != SQLITE_OK) return failure();
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (!exec(raw, "PRAGMA foreign_keys=ON").ok()) return failure();
  if (!exec(raw, kSchema).ok()) return failure();
  if (Status writable = checkWritable(raw); !writable.ok())
    return Result<std::unique_ptr<MessageBuffer>>::Error("buffer not writable: " +
                                                         writable.message());
  return std::unique_ptr<MessageBuffer>(new MessageBuffer(db.release()));
}

MessageBuffer::~MessageBuffer() {
  Close();
}

Result<sqlite3_stmt*> MessageBuffer::cached(Stmt& slot, const char* sql) {
  if (!slot) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      return lastError(db_);
    slot.reset(stmt);
  }
  return slot.get();
}

Status MessageBuffer::insertLocked(const BufferRow& row) {
  auto stmt = cached(insert_, kInsert);
  if (!stmt.ok()) return stmt.status();
  Cursor cursor(*stmt);
  const std::string* values[] = {&row.identifier, &row.chatJid, &row.authorJid, &row.messageId,
                                 &row.direction,  &row.sentAt,  &row.content};
  for (int i = 0; i < static_cast<int>(std::size(values)); ++i) {
    if (bindText(cursor.get(), i + 1, *values[i]) != SQLITE_OK) return lastError(db_);
  }
  if (sqlite3_step(cursor.get()) != SQLITE_DONE) return lastError(db_);
  return Status::Ok();
}

Status MessageBuffer::Insert(const BufferRow& row) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Status::Error(kClosed);
  return insertLocked(row);
}

std::vector<Status> MessageBuffer::InsertBatch(const std::vector<BufferRow>& rows) {
  std::lock_guard lock(mu_);
  std::vector<Status> results(rows.size());
  if (db_ == nullptr) {
    for (Status& result : results) result = Status::Error(kClosed);
    return results;
  }
  if (rows.empty()) return results;

  // One transaction saves a journal sync per row. A row's ordinary failure (a constraint, a
  // trigger's RAISE(ABORT)) undoes only its own statement. Some failures (I/O, a full disk,
  // RAISE(ROLLBACK)) and a failed COMMIT take the whole transaction with them: then the rows
  // already reported stored are inserted again on their own (INSERT OR IGNORE makes that
  // harmless), and so is the rest of the batch, so no result claims a row that was lost.
  size_t next = 0;
  if (exec(db_, "BEGIN").ok()) {
    bool open = true;
    for (; next < rows.size(); ++next) {
      results[next] = insertLocked(rows[next]);
      if (!results[next].ok() && sqlite3_get_autocommit(db_)) {
        open = false;
        ++next;
        break;
      }
    }
    if (open) {
      if (exec(db_, "COMMIT").ok()) return results;
      if (!sqlite3_get_autocommit(db_)) exec(db_, "ROLLBACK");
    }
    for (size_t i = 0; i < next; ++i) {
      if (results[i].ok()) results[i] = insertLocked(rows[i]);
    }
  }
  for (; next < rows.size(); ++next) results[next] = insertLocked(rows[next]);
  return results;
}

Result<std::vector<DrainedRow>> MessageBuffer::Drain(const std::string& identifier,
                                                     const std::string& chatJid, int64_t limit) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Status::Error(kClosed);
  if (Status begun = exec(db_, "BEGIN"); !begun.ok()) return begun;
  // Declared before the cursor, so the cursor is reset first and the rollback finds no reader.
  Transaction transaction(db_);

  std::vector<DrainedRow> drained;
  std::vector<int64_t> rowIds;
  {
    auto stmt = cached(selectPending_, kSelectPending);
    if (!stmt.ok()) return stmt.status();
    Cursor cursor(*stmt);
    sqlite3_stmt* select = cursor.get();
    if (bindText(select, 1, identifier) != SQLITE_OK || bindText(select, 2, chatJid) != SQLITE_OK ||
        sqlite3_bind_int64(select, 3, limit) != SQLITE_OK)
      return lastError(db_);
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      DrainedRow row;
      if (!readText(select, 2, &row.messageId) || !readText(select, 3, &row.direction) ||
          !readNullableText(select, 1, &row.authorJid) ||
          !readNullableText(select, 4, &row.sentAt) || !readNullableText(select, 5, &row.content))
        return lastError(db_);
      drained.push_back(std::move(row));
      rowIds.push_back(sqlite3_column_int64(select, 0));
    }
    if (rc != SQLITE_DONE) return lastError(db_);
  }

  if (!rowIds.empty()) {
    std::string sql = kDeletePrefix;
    for (size_t i = 0; i < rowIds.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK)
      return lastError(db_);
    Stmt remove(raw);
    for (size_t i = 0; i < rowIds.size(); ++i) {
      if (sqlite3_bind_int64(remove.get(), static_cast<int>(i + 1), rowIds[i]) != SQLITE_OK)
        return lastError(db_);
    }
    if (sqlite3_step(remove.get()) != SQLITE_DONE) return lastError(db_);
  }
  if (Status committed = transaction.commit(); !committed.ok()) return committed;
  return drained;
}

Status MessageBuffer::WipeAccount(const std::string& identifier) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Status::Error(kClosed);
  auto stmt = cached(wipe_, kWipe);
  if (!stmt.ok()) return stmt.status();
  Cursor cursor(*stmt);
  if (bindText(cursor.get(), 1, identifier) != SQLITE_OK) return lastError(db_);
  if (sqlite3_step(cursor.get()) != SQLITE_DONE) return lastError(db_);
  return Status::Ok();
}

Result<std::vector<std::string>> MessageBuffer::DistinctChatJIDs(const std::string& identifier) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Status::Error(kClosed);
  auto stmt = cached(distinctChats_, kDistinctChats);
  if (!stmt.ok()) return stmt.status();
  Cursor cursor(*stmt);
  if (bindText(cursor.get(), 1, identifier) != SQLITE_OK) return lastError(db_);
  std::vector<std::string> chats;
  int rc;
  while ((rc = sqlite3_step(cursor.get())) == SQLITE_ROW) {
    std::string chat;
    if (!readText(cursor.get(), 0, &chat)) return lastError(db_);
    chats.push_back(std::move(chat));
  }
  if (rc != SQLITE_DONE) return lastError(db_);
  return chats;
}

void MessageBuffer::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return;
  insert_.reset();
  selectPending_.reset();
  wipe_.reset();
  distinctChats_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

}  // namespace mervane
