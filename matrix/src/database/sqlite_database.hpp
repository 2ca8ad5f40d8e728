#pragma once

// A small synchronous layer over the SQLCipher build of SQLite: one open
// connection, statements prepared once and reused, batches applied in one
// SQLite transaction. Everything runs on the main loop, except the
// statements a Writer runs on its own thread; a lock keeps the two apart.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace matrix {

// Text shared with whoever else keeps it (a box's values written by the
// running transaction), bound as text like a string.
using SharedText = std::shared_ptr<const std::string>;

// The text kept at its exact size, copied when it is not: text grown by
// doubling holds on average a quarter more than it needs while it is kept.
inline SharedText exactSharedText(std::string text) {
  if (text.capacity() - text.size() <= text.size() / 8) {
    return std::make_shared<const std::string>(std::move(text));
  }
  return std::make_shared<const std::string>(text);
}

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string,
                              std::vector<std::uint8_t>, SharedText>;

// The SQL text is shared rather than copied: a box writes the same few texts
// for every row of a batch.
using SqlText = std::shared_ptr<const std::string>;

inline SqlText sqlText(std::string sql) {
  return std::make_shared<const std::string>(std::move(sql));
}

struct SqlStatement {
  SqlText sql;
  std::vector<SqlValue> arguments;
};

struct SqlResult {
  std::vector<std::vector<SqlValue>> rows;
};

// One row of a running query, read in place: text and blobs are views into
// SQLite's buffer and live until the next row.
class SqlRow {
 public:
  enum class Type { Null, Integer, Real, Text, Blob };

  explicit SqlRow(sqlite3_stmt* statement) : statement_(statement) {}
  Type type(int column) const;
  std::string_view text(int column) const;

 private:
  sqlite3_stmt* statement_;
};

class SqliteException : public std::runtime_error {
 public:
  SqliteException(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class SqliteDatabase {
 public:
  // Runs on every new connection before anything else touches it (the key).
  using Configure = std::function<void(SqliteDatabase&)>;

  // Sees the SQL text of every statement as it starts to run.
  using StatementObserver = std::function<void(std::string_view sql)>;

  // Opens (or creates) the file, runs `configure`, then reads the schema so
  // that a wrong or missing key fails here rather than at the first query.
  // A new file is readable by its owner alone, keyed or not; SQLite gives
  // its -wal and -shm files the same mode. Every connection runs in WAL mode
  // with `synchronous = NORMAL`: a crashed process loses no commit, a power
  // cut at most the last ones, and neither corrupts the file.
  static std::shared_ptr<SqliteDatabase> open(const std::string& path,
                                              const Configure& configure = {});

  // Creates an empty file readable by its owner alone unless one exists.
  // SQLite takes an empty file for a new database.
  static void createPrivateFile(const std::string& path);

  // Deletes the file and the journal files SQLite may leave beside it.
  static void deleteDatabase(const std::string& path);

  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  const std::string& path() const { return path_; }
  bool isOpen() const { return db_ != nullptr; }

  // The text may hold several statements; each runs in turn and takes the
  // arguments by number (`?1`, `?2`), so one argument can serve them all.
  // They are not a transaction of their own: use applyBatch for that.
  void execute(std::string_view sql, const std::vector<SqlValue>& arguments = {});
  SqlResult query(std::string_view sql, const std::vector<SqlValue>& arguments = {});
  // Calls `row` for each row without copying its values out.
  void queryEach(std::string_view sql, const std::vector<SqlValue>& arguments,
                 const std::function<void(const SqlRow&)>& row);

  // Applies every statement in one SQLite transaction; on a failure nothing
  // of the batch stays.
  void applyBatch(const std::vector<SqlStatement>& statements);
  // Runs `body` in one SQLite transaction and commits it; on a failure
  // nothing of it stays. A commit that leaves the write-ahead log long copies
  // it into the file on the spot, unless `deferCheckpoint` says that
  // checkpoint() will do it soon.
  void transaction(const std::function<void()>& body, bool deferCheckpoint = false);

  // One SQLite transaction whose statements run in order on a thread of
  // their own while the loop goes on, so that a large batch is written while
  // it is still being made. Dropped unless committed: then nothing of it
  // stays. While it is open, reads see what it has written so far, and a
  // batch applied from elsewhere joins it and is applied again should it be
  // dropped.
  class Writer {
   public:
    explicit Writer(SqliteDatabase& database);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queued behind the statements added before.
    void add(std::vector<SqlStatement> statements);
    // Waits for every statement added and commits, as transaction() does.
    // A statement that failed on the thread fails the commit.
    void commit(bool deferCheckpoint) {
      startCommit(deferCheckpoint);
      finishCommit();
    }
    // The same in two halves: the thread commits once it has run every
    // statement added, while the caller does what needs no database;
    // finishCommit() then waits for it, and fails as commit() does. Nothing
    // may be added in between.
    void startCommit(bool deferCheckpoint);
    void finishCommit();

   private:
    void run();
    // Gives the connection back the page cache size it had before.
    void restoreCacheSize() noexcept;
    // Ends the thread once it has run what was added, or, when `drop`,
    // once the statement it is running ends.
    void stop(bool drop);

    SqliteDatabase& database_;
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::vector<SqlStatement>> queue_;
    bool closing_ = false;
    bool dropping_ = false;
    // Set by startCommit: the thread commits once the queue is empty.
    bool committing_ = false;
    bool deferCheckpoint_ = false;
    // Whether the thread's COMMIT went through (read once it has ended).
    bool committed_ = false;
    std::int64_t cacheSize_ = 0;
    std::exception_ptr failure_;
    bool finished_ = false;
    std::thread thread_;
  };

  // Copies the write-ahead log into the file as far as no reader still needs
  // it, without waiting for anyone. Left to a later commit while a Writer's
  // transaction is open.
  void checkpoint();
  // Gives back the memory of the page cache; pages are read again as needed.
  void releaseCacheMemory();
  // What the page cache holds now, in bytes (for tests and diagnostics).
  std::int64_t pageCacheBytes() const;

  // Sets the key of the main database (SQLCipher derives the real key from
  // it). The passphrase goes to SQLCipher as bytes, never into SQL text.
  void key(std::string_view passphrase);
  // Re-encrypts the whole file under another key, in one transaction.
  void rekey(std::string_view passphrase);

  // For tests and diagnostics; an empty function stops observing. The
  // observer runs inside SQLite and must not throw.
  void setStatementObserver(StatementObserver observer);

  void close();

 private:
  explicit SqliteDatabase(std::string path);

  class Cursor;
  // The prepared statements of a text, in order.
  const std::vector<sqlite3_stmt*>& prepared(std::string_view sql);
  [[noreturn]] void fail(int code, const std::string& what) const;
  // COMMIT of the open transaction, with the checkpoint left for later when asked.
  void commitOpen(bool deferCheckpoint);
  // ROLLBACK unless SQLite has rolled back on its own already.
  void rollBackOpen() noexcept;
  sqlite3* handle() const;

  // Statements by their SQL text, most recently used first. Bounded because
  // multi-key reads make statements of many shapes.
  static constexpr std::size_t kMaxCachedStatements = 128;
  struct CachedStatement {
    std::string sql;
    std::vector<sqlite3_stmt*> statements;
  };
  std::list<CachedStatement> statements_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> statementIndex_;

  std::string path_;
  sqlite3* db_ = nullptr;
  StatementObserver observer_;
  // Held by whichever thread uses the connection.
  mutable std::recursive_mutex mutex_;
  // The open Writer, and the batches applied from elsewhere meanwhile.
  Writer* writer_ = nullptr;
  std::vector<SqlStatement> appliedAlongside_;
};

}  // namespace matrix
