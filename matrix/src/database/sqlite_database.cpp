/*
 * Runs SQL text over one SQLCipher connection, keeping compiled statements in a
 * least-recently-used cache. A call takes the connection's mutex, gets the statements of its text
 * from prepared(), then binds, steps and resets them in turn. The mutex has to be recursive,
 * because transaction() and applyBatch() hold it while they call execute(). A Writer holds one
 * transaction open and fills it from a queue on its own thread; calls made on the connection
 * meanwhile land inside that same transaction, which is why applyBatch() keeps copies. The Writer
 * expects add(), then startCommit(), then finishCommit(); destroying it earlier rolls its work
 * back unless the thread has already committed.
 */
#include "matrix/src/database/sqlite_database.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "matrix/api/utils/logs.hpp"

// The key API exists only in the SQLCipher header; this fails to compile when
// the system SQLite header is picked up instead.
static_assert(sizeof(&sqlite3_key) > 0, "sqlite3.h must be the SQLCipher header");

namespace matrix {

namespace {

// Binds as many arguments as the statement takes, so that the statements of
// one text can share them by number. The arguments outlive the statement's
// use (the Cursor unbinds them), so SQLite need not copy them.
void bindArguments(sqlite3_stmt* statement, const std::vector<SqlValue>& arguments, sqlite3* db) {
  // With two arguments, a statement using only ?1 binds one and a later statement using ?1 and ?2
  // binds both. Parameters beyond the arguments stay NULL, since Cursor cleared the earlier
  // bindings.
  const auto count =
      std::min(arguments.size(), static_cast<std::size_t>(sqlite3_bind_parameter_count(statement)));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& argument = arguments[i];
    // SQLite numbers parameters from 1, the vector from 0.
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(argument)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&argument)) {
      rc = sqlite3_bind_int64(statement, index, *integer);
    } else if (const auto* real = std::get_if<double>(&argument)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else if (const auto* text = std::get_if<std::string>(&argument)) {
      rc = sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&argument)) {
      rc = sqlite3_bind_blob64(statement, index, blob->data(), blob->size(), SQLITE_STATIC);
    } else if (const auto& shared = std::get<SharedText>(argument)) {
      rc = sqlite3_bind_text64(statement, index, shared->data(), shared->size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else {
      // A SharedText that points to nothing is stored as NULL.
      rc = sqlite3_bind_null(statement, index);
    }
    if (rc != SQLITE_OK) throw SqliteException(rc, sqlite3_errmsg(db));
  }
}

// More arguments than any statement of the text takes is a mistake in the
// caller, not something to drop silently.
void checkArgumentCount(const std::vector<sqlite3_stmt*>& statements,
                        const std::vector<SqlValue>& arguments) {
  // Statements taking 1 and 3 parameters accept up to 3 arguments; a fourth throws SQLITE_RANGE
  // before anything has run. A text with no statements accepts none.
  int most = 0;
  for (auto* statement : statements) most = std::max(most, sqlite3_bind_parameter_count(statement));
  if (arguments.size() > static_cast<std::size_t>(most)) {
    throw SqliteException(SQLITE_RANGE, "More arguments than the statement takes");
  }
}

// Copies the value out of the statement, so the result outlives the next step. The type is asked
// before any value is read, because a conversion by SQLite leaves the reported type undefined.
SqlValue columnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      // The text is fetched before its length: this call may convert the value to UTF-8, and the
      // byte count must be that of the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero; with size 0 the range below is
      // then simply empty.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      return std::vector<std::uint8_t>(data, data + size);
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Ask for the type before calling text() on the same column, as reading a number as text may
// convert it and make the type meaningless.
SqlRow::Type SqlRow::type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Real;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

// The view points into memory owned by SQLite and holds only until the statement is stepped or
// reset, so keep a copy if it is needed longer. NULL and the empty string both give an empty view;
// type() tells them apart.
std::string_view SqlRow::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!text) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// Resets and unbinds a cached statement when the call that used it ends,
// whatever way it ends.
class SqliteDatabase::Cursor {
 public:
  explicit Cursor(sqlite3_stmt* statement) : statement_(statement) {}
  // The reset must come before the next use, because SQLite refuses to bind to a statement that is
  // still running. Clearing the bindings drops pointers to arguments that may be gone after the
  // call.
  ~Cursor() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

 private:
  sqlite3_stmt* statement_;
};

SqliteDatabase::SqliteDatabase(std::string path) : path_(std::move(path)) {}

SqliteDatabase::~SqliteDatabase() { close(); }

void SqliteDatabase::createPrivateFile(const std::string& path) {
  // O_EXCL makes this call either create the file itself or fail with EEXIST, so an existing file
  // keeps its contents and permissions. SQLite accepts the resulting empty file as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) {
    throw SqliteException(SQLITE_CANTOPEN,
                          "Unable to create database file " + path + ": " + std::strerror(errno));
  }
}

// The order matters: configure runs first so that it can call key() before any page is read, and
// only then do the queries touch the file. A failure at any of these steps closes the connection
// and reaches the caller.
std::shared_ptr<SqliteDatabase> SqliteDatabase::open(const std::string& path,
                                                     const Configure& configure) {
  // Created here rather than by SQLite, whose files follow the umask: an
  // account database without a key holds the session in the clear.
  if (!path.empty() && path != ":memory:") createPrivateFile(path);
  std::shared_ptr<SqliteDatabase> database(new SqliteDatabase(path));
  const int rc = sqlite3_open_v2(path.c_str(), &database->db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails. Its message is copied before
    // close() frees it.
    const std::string message = database->db_ ? sqlite3_errmsg(database->db_) : sqlite3_errstr(rc);
    database->close();
    throw SqliteException(rc, "Unable to open database: " + message);
  }
  try {
    if (configure) configure(*database);
    // Setting a key does not test it. This first read of the schema makes a wrong key, or a file
    // that is not a database, fail here instead of in some later query.
    database->query("SELECT count(*) FROM sqlite_master");
    database->query("PRAGMA journal_mode = WAL");
    // In WAL mode this syncs at checkpoints rather than at each commit: a power cut may lose the
    // latest commits but does not corrupt the database.
    database->execute("PRAGMA synchronous = NORMAL");
  } catch (...) {
    database->close();
    throw;
  }
  return database;
}

void SqliteDatabase::deleteDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    // A file that does not exist counts as deleted. Of the other failures only the one on the main
    // file, whose suffix is empty, is reported.
    if (std::remove(file.c_str()) != 0 && errno != ENOENT && *suffix == '\0') {
      throw SqliteException(SQLITE_IOERR, "Unable to delete database file " + file);
    }
  }
}

// After close() this throws SQLITE_MISUSE, so a late call gets an exception rather than passing a
// null connection to SQLite.
sqlite3* SqliteDatabase::handle() const {
  if (!db_) throw SqliteException(SQLITE_MISUSE, "Database is closed");
  return db_;
}

// Does not return. The message is read from the connection at this moment, so another call on it
// beforehand can replace the text.
void SqliteDatabase::fail(int code, const std::string& what) const {
  throw SqliteException(code, what + ": " + sqlite3_errmsg(db_));
}

// Compiles every statement of the text before any of them runs. A syntax error in the last one
// therefore stops the first from running, and a statement cannot use a table that an earlier one
// in the same text creates. The caller must hold the mutex; the returned reference lasts until the
// entry is evicted or the database is closed.
const std::vector<sqlite3_stmt*>& SqliteDatabase::prepared(std::string_view sql) {
  auto* db = handle();
  if (auto found = statementIndex_.find(sql); found != statementIndex_.end()) {
    // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
    // so the index needs no update.
    statements_.splice(statements_.begin(), statements_, found->second);
    return found->second->statements;
  }
  std::vector<sqlite3_stmt*> statements;
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    // So that each statement's own text starts with its keyword.
    while (next < end && std::isspace(static_cast<unsigned char>(*next))) ++next;
    if (next == end) break;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &statement, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      // Nothing has been cached yet, so the statements compiled so far would leak if they were not
      // finalized here.
      for (auto* made : statements) sqlite3_finalize(made);
      fail(rc, "Unable to prepare statement");
    }
    // Only white space or a comment was left.
    if (!statement) break;
    statements.push_back(statement);
    next = tail;
  }
  if (statements_.size() >= kMaxCachedStatements) {
    // The index entry goes first, while the list entry that supplies its key still exists.
    statementIndex_.erase(statements_.back().sql);
    for (auto* old : statements_.back().statements) sqlite3_finalize(old);
    statements_.pop_back();
  }
  statements_.push_front(CachedStatement{std::string(sql), std::move(statements)});
  statementIndex_.emplace(statements_.front().sql, statements_.begin());
  return statements_.front().statements;
}

// Runs the statements in order but opens no transaction: if the third fails, the first two stay
// applied unless the caller has a transaction open.
void SqliteDatabase::execute(std::string_view sql, const std::vector<SqlValue>& arguments) {
  std::lock_guard lock(mutex_);
  const auto& statements = prepared(sql);
  checkArgumentCount(statements, arguments);
  for (auto* statement : statements) {
    Cursor cursor(statement);
    bindArguments(statement, arguments, db_);
    int rc;
    // Rows are discarded, yet the statement is stepped to its end, since one that returns rows has
    // not finished until SQLITE_DONE.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc, "Statement failed");
  }
}

// The callback runs with the mutex held, so a slow one blocks other threads using this connection.
// If it throws, Cursor still resets the statement and the remaining rows are skipped.
void SqliteDatabase::queryEach(std::string_view sql, const std::vector<SqlValue>& arguments,
                               const std::function<void(const SqlRow&)>& row) {
  std::lock_guard lock(mutex_);
  const auto& statements = prepared(sql);
  checkArgumentCount(statements, arguments);
  for (auto* statement : statements) {
    Cursor cursor(statement);
    bindArguments(statement, arguments, db_);
    // One SqlRow serves all rows of the statement: it reads whichever row the statement is on, so
    // it must not be kept after the callback returns.
    const SqlRow current(statement);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(current);
    if (rc != SQLITE_DONE) fail(rc, "Query failed");
  }
}

// Rows from all statements of the text are gathered into one result, in order, so rows may differ
// in width when the statements do.
SqlResult SqliteDatabase::query(std::string_view sql, const std::vector<SqlValue>& arguments) {
  std::lock_guard lock(mutex_);
  SqlResult result;
  const auto& statements = prepared(sql);
  checkArgumentCount(statements, arguments);
  for (auto* statement : statements) {
    Cursor cursor(statement);
    bindArguments(statement, arguments, db_);
    const int columns = sqlite3_column_count(statement);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<SqlValue> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(columnValue(statement, i));
      result.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(rc, "Query failed");
  }
  return result;
}

// The batch lands whole or not at all. Without a Writer it gets a transaction of its own; with
// one, SQLite would refuse a second BEGIN on the connection, so it uses a savepoint.
void SqliteDatabase::applyBatch(const std::vector<SqlStatement>& statements) {
  std::lock_guard lock(mutex_);
  const auto run = [&] {
    for (const auto& statement : statements) {
      // A statement without text was replaced by a later one of the batch.
      if (statement.sql) execute(*statement.sql, statement.arguments);
    }
  };
  if (!writer_) {
    transaction(run);
    return;
  }
  // Inside the Writer's open transaction: a savepoint keeps the batch whole,
  // and a copy lets it land again should the Writer's transaction be dropped.
  execute("SAVEPOINT applied_alongside");
  try {
    run();
  } catch (...) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE.
    // sqlite3_exec reports errors by return code, so a failure here cannot replace the exception
    // being passed on.
    sqlite3_exec(db_, "ROLLBACK TO applied_alongside; RELEASE applied_alongside", nullptr, nullptr,
                 nullptr);
    throw;
  }
  execute("RELEASE applied_alongside");
  // Recorded only once the batch has succeeded, so a failed batch is not applied again by the
  // Writer's destructor.
  for (const auto& statement : statements) {
    if (statement.sql) appliedAlongside_.push_back(statement);
  }
}

void SqliteDatabase::transaction(const std::function<void()>& body, bool deferCheckpoint) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at the start instead of at the first write. It stands outside
  // the try block: when a transaction is already open BEGIN fails, and that outer transaction must
  // not be rolled back.
  execute("BEGIN IMMEDIATE");
  try {
    body();
    commitOpen(deferCheckpoint);
  } catch (...) {
    rollBackOpen();
    throw;
  }
}

// Expects an open transaction and the mutex held by the caller. With a setting of 1000 pages, for
// instance, deferring saves 1000, sets 0, commits, and Restore puts 1000 back even if the COMMIT
// throws.
void SqliteDatabase::commitOpen(bool deferCheckpoint) {
  // SQLite checkpoints from a hook once the COMMIT has run; without the
  // hook the log keeps the pages until checkpoint().
  struct Restore {
    sqlite3* db;
    std::optional<int> pages;
    ~Restore() {
      if (pages) sqlite3_wal_autocheckpoint(db, *pages);
    }
  } restore{db_, std::nullopt};
  if (deferCheckpoint) {
    restore.pages = static_cast<int>(
        std::get<std::int64_t>(query("PRAGMA wal_autocheckpoint").rows.at(0).at(0)));
    sqlite3_wal_autocheckpoint(db_, 0);
  }
  execute("COMMIT");
}

// Autocommit is off exactly while a transaction is open, so this does nothing when there is none.
// It cannot throw, which lets catch blocks and the Writer's destructor call it.
void SqliteDatabase::rollBackOpen() noexcept {
  // SQLite may already have rolled back on its own; then this fails harmlessly.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

SqliteDatabase::Writer::Writer(SqliteDatabase& database) : database_(database) {
  std::lock_guard lock(database_.mutex_);
  // The connection can have only one open transaction, hence only one Writer.
  if (database_.writer_) throw std::logic_error("A Writer is already open");
  // A small page cache while the transaction is open: its pages go to the
  // log as they fill it, and the COMMIT, which the caller waits for, has
  // few left to write.
  cacheSize_ = std::get<std::int64_t>(database_.query("PRAGMA cache_size").rows.at(0).at(0));
  // A negative cache size is in KiB, a positive one in pages, so this is about 500 KiB whatever
  // the page size.
  database_.execute("PRAGMA cache_size = -500");
  try {
    database_.execute("BEGIN IMMEDIATE");
  } catch (...) {
    restoreCacheSize();
    throw;
  }
  database_.writer_ = this;
  try {
    // The constructor still holds the database mutex, so the thread's first statement waits until
    // construction is done.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    database_.writer_ = nullptr;
    database_.rollBackOpen();
    restoreCacheSize();
    throw;
  }
}

// Called from a destructor and from catch blocks, so a failure is logged and not thrown. The old
// size goes back with its sign, which carries the unit.
void SqliteDatabase::Writer::restoreCacheSize() noexcept {
  if (!database_.db_) return;
  try {
    database_.execute("PRAGMA cache_size = " + std::to_string(cacheSize_));
  } catch (const std::exception& e) {
    Logs::instance().w("Unable to restore the page cache size", e.what());
  }
}

SqliteDatabase::Writer::~Writer() {
  if (finished_) return;
  // Must come before taking the database mutex: the thread needs that mutex to finish its current
  // statement, and joining it while holding the mutex would deadlock.
  stop(true);
  std::lock_guard lock(database_.mutex_);
  // Cleared before applyBatch() below, which then opens its own transaction instead of looking for
  // a Writer's and recording the batches again.
  database_.writer_ = nullptr;
  restoreCacheSize();
  if (committed_) {
    // Committed on the thread, only not waited for: nothing to roll back.
    database_.appliedAlongside_.clear();
    return;
  }
  database_.rollBackOpen();
  // What was applied alongside never belonged to the dropped transaction.
  auto alongside = std::move(database_.appliedAlongside_);
  database_.appliedAlongside_.clear();
  if (alongside.empty() || !database_.db_) return;
  try {
    // All the batches go in as one transaction, in the order they were first applied.
    database_.applyBatch(alongside);
  } catch (const std::exception& e) {
    Logs::instance().e("Unable to apply a batch again after a dropped transaction", e.what());
  }
}

// Only queues the statements and returns; an error in one surfaces later, from finishCommit().
// Batches run in the order they were added.
void SqliteDatabase::Writer::add(std::vector<SqlStatement> statements) {
  if (statements.empty()) return;
  {
    std::lock_guard lock(queueMutex_);
    if (committing_) throw std::logic_error("A Writer that commits takes no more statements");
    queue_.push_back(std::move(statements));
  }
  queueChanged_.notify_one();
}

void SqliteDatabase::Writer::run() {
  pthread_setname_np(pthread_self(), "store writer");
  for (;;) {
    std::vector<SqlStatement> statements;
    {
      std::unique_lock lock(queueMutex_);
      queueChanged_.wait(lock, [&] { return !queue_.empty() || closing_; });
      // Checked before the queue, so that dropping abandons the batches still waiting, whereas
      // closing alone runs them all first.
      if (dropping_) return;
      if (queue_.empty() && closing_) break;
      statements = std::move(queue_.front());
      queue_.pop_front();
    }
    for (auto& statement : statements) {
      if (!failure_ && statement.sql) {
        try {
          // The database mutex is taken for each statement and not for the whole batch, so other
          // threads can use the connection in between.
          database_.execute(*statement.sql, statement.arguments);
        } catch (...) {
          // SQLite may have rolled the transaction back: nothing more runs.
          failure_ = std::current_exception();
        }
      }
      // Freed while still in the processor's cache.
      statement = {};
    }
  }
  bool commit = false;
  bool deferCheckpoint = false;
  {
    // Read again under the lock, because the destructor may have asked to drop after the loop
    // ended.
    std::lock_guard lock(queueMutex_);
    commit = committing_ && !dropping_;
    deferCheckpoint = deferCheckpoint_;
  }
  if (!commit || failure_) return;
  try {
    // Held across the whole of commitOpen(), so that no other thread's call falls between its
    // change of the checkpoint setting and the COMMIT.
    std::lock_guard lock(database_.mutex_);
    database_.commitOpen(deferCheckpoint);
    committed_ = true;
  } catch (...) {
    // Rolled back by the destructor, on the caller's side.
    failure_ = std::current_exception();
  }
}

// A drop, once asked for, stays in force. The joinable() test allows a second call, as when
// finishCommit() throws and the destructor follows.
void SqliteDatabase::Writer::stop(bool drop) {
  {
    std::lock_guard lock(queueMutex_);
    closing_ = true;
    dropping_ = dropping_ || drop;
  }
  queueChanged_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Returns without waiting; the thread first empties the queue and then commits. The flags are set
// under one lock, so the thread cannot see the queue closed without also seeing that it should
// commit.
void SqliteDatabase::Writer::startCommit(bool deferCheckpoint) {
  {
    std::lock_guard lock(queueMutex_);
    if (committing_) throw std::logic_error("The Writer is committing already");
    committing_ = true;
    deferCheckpoint_ = deferCheckpoint;
    closing_ = true;
  }
  queueChanged_.notify_one();
}

void SqliteDatabase::Writer::finishCommit() {
  if (!committing_) throw std::logic_error("The Writer was not asked to commit");
  // Joins before the database mutex is taken, as the thread needs it to commit. After the join
  // failure_ can be read without a lock of its own.
  stop(false);
  std::lock_guard lock(database_.mutex_);
  // Leaves finished_ false, so the destructor still rolls back, restores the cache size and
  // applies the alongside batches again.
  if (failure_) std::rethrow_exception(failure_);
  database_.writer_ = nullptr;
  restoreCacheSize();
  // These batches were committed together with the Writer's transaction, so the copies are no
  // longer needed.
  database_.appliedAlongside_.clear();
  finished_ = true;
}

// A passive checkpoint waits for no reader or writer: it copies what it can and may leave pages in
// the log while still reporting success.
void SqliteDatabase::checkpoint() {
  std::lock_guard lock(mutex_);
  // Not inside an open transaction: its commit checkpoints.
  if (writer_) return;
  const int rc =
      sqlite3_wal_checkpoint_v2(handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "Unable to copy the write-ahead log into the database");
}

// Frees what the connection can spare; pages in use stay in memory.
void SqliteDatabase::releaseCacheMemory() {
  std::lock_guard lock(mutex_);
  sqlite3_db_release_memory(handle());
}

std::int64_t SqliteDatabase::pageCacheBytes() const {
  std::lock_guard lock(mutex_);
  int current = 0, highest = 0;
  // The last argument, 0, leaves SQLite's highest-use counter unreset.
  sqlite3_db_status(handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

// Has to run before the first read of the file, which is why open() calls configure ahead of its
// queries. Success means only that the key was accepted for use; a wrong one shows at the first
// read.
void SqliteDatabase::key(std::string_view passphrase) {
  std::lock_guard lock(mutex_);
  const int rc = sqlite3_key(handle(), passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) fail(rc, "Unable to set the database key");
}

// Encrypts the existing pages anew, so the database must already be readable with its current key.
void SqliteDatabase::rekey(std::string_view passphrase) {
  std::lock_guard lock(mutex_);
  const int rc = sqlite3_rekey(handle(), passphrase.data(), static_cast<int>(passphrase.size()));
  if (rc != SQLITE_OK) fail(rc, "Unable to change the database key");
}

// The observer runs on whichever thread executes the statement, usually with the mutex held, so it
// should be quick. It receives the SQL with its placeholders, not the bound values.
void SqliteDatabase::setStatementObserver(StatementObserver observer) {
  std::lock_guard lock(mutex_);
  auto* db = handle();
  observer_ = std::move(observer);
  // An empty observer turns tracing off, since calling an empty std::function would throw.
  if (!observer_) {
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    return;
  }
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) -> int {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        static_cast<SqliteDatabase*>(context)->observer_(sql ? sql : "");
        return 0;
      },
      this);
}

// Statements are finalized first, because sqlite3_close refuses to close a connection that still
// has any. A second call finds nothing left to do, so the destructor may follow an explicit
// close().
void SqliteDatabase::close() {
  std::lock_guard lock(mutex_);
  statementIndex_.clear();
  for (auto& cached : statements_) {
    for (auto* statement : cached.statements) sqlite3_finalize(statement);
  }
  statements_.clear();
  if (db_) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

}  // namespace matrix
