#pragma once
// A small RAII layer over the SQLite C API. Every statement is prepared and
// every value bound; no SQL text is ever built from a value.
//
// One Database is one SQLite connection shared by many call threads. A
// Statement holds a (recursive) lock from prepare() until it is destroyed, and
// a Transaction from begin() until commit or rollback, so no other thread's
// statement can interleave with it or land inside it. The lock is shared by
// every handle this process has open on the same file: SQLite's busy wait
// polls and can starve a handle under steady load from its neighbours, so
// in-process users queue here instead and the 5 s busy wait is left for other
// processes. Keep statements short-lived (read the rows, then let it go; never
// hold one across network I/O) and use each one on the thread that prepared it.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/records.hpp"

namespace corvelle::store {

inline constexpr int kBusyTimeoutMs = 5000;
inline const char* const kNotFound = "record not found";

class Database;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters count from 1, as in SQLite.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bindNull(int index);
  // Any bind failure is reported by the next step().

  // True when a row is ready, false when done; SQLite's message on failure.
  Result<bool> step();
  // Steps to completion, for statements without rows.
  Status run();

  int columnType(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  bool isNull(int col) const;
  std::int64_t columnInt(int col) const;
  double columnDouble(int col) const;
  std::string columnText(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* s, sqlite3* db, std::unique_lock<std::recursive_mutex> lock)
      : stmt_(s), db_(db), lock_(std::move(lock)) {}
  void finalize();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bindError_ = SQLITE_OK;
  std::unique_lock<std::recursive_mutex> lock_;
};

class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  ~Transaction();  // rolls back unless committed
  Status commit();
  Transaction& operator=(Transaction&&) = delete;

 private:
  friend class Database;
  Transaction(Database* db, std::unique_lock<std::recursive_mutex> lock) : db_(db), lock_(std::move(lock)) {}
  Status rollback();
  Database* db_ = nullptr;
  std::unique_lock<std::recursive_mutex> lock_;
};

enum class Table { Connections, Tags, Views, OsLifecycleCaches };

class Database {
 public:
  // Opens (creating when missing) in read-write mode with the busy wait set.
  static Result<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();

  Result<Statement> prepare(std::string_view sql);
  // For fixed SQL text only (schema statements, BEGIN/COMMIT).
  Status exec(std::string_view sql);
  // BEGIN IMMEDIATE, so a transaction that writes never fails half way on a lock upgrade.
  Result<Transaction> begin();
  Status close();
  sqlite3* raw() { return db_; }
  std::int64_t lastInsertRowId() const;
  int changes() const;

  // Creates missing tables, adds missing columns, changes declared types
  // (keeping every row) and creates missing indexes. Never drops anything.
  Status migrate(std::initializer_list<Table> tables);

 private:
  Database(sqlite3* db, std::shared_ptr<std::recursive_mutex> mu) : db_(db), mu_(std::move(mu)) {}
  Status execLocked(std::string_view sql);
  std::string errmsg() const;
  sqlite3* db_ = nullptr;
  // Shared by all handles on the same file in this process.
  std::shared_ptr<std::recursive_mutex> mu_;
  friend class Transaction;
  friend class Statement;
};

// "<config dir>/corvelle/connections.db"; creates the directory (0755).
Result<std::string> defaultDBPath();
// defaultDBPath(), open ("open sqlite: %w") and migrate ("migrate sqlite: %w").
Result<std::unique_ptr<Database>> openDefault(std::initializer_list<Table> tables);

// Shared queries on `connections`, used by more than one service.
Result<std::vector<Connection>> listConnections(Database& db);  // ordered by name
Result<Connection> getConnection(Database& db, std::uint64_t id);   // "record not found"

// Column readers for the stored value forms (records.hpp).
// NULL gives the zero time; text in any accepted form; an integer is Unix seconds.
Result<Timestamp> readTime(const Statement& st, int col);
// NULL gives an empty list; text or blob parsed; other types "unsupported tag_ids type: %T".
Result<TagIDList> readTagIDs(const Statement& st, int col);
// NULL gives an empty list; text or blob decoded; other types "unsupported filter_config type: %T".
Result<GroupFilterConfig> readFilterConfig(const Statement& st, int col);
// SQLite's name of a column value's storage class: "integer", "real", "text", "blob", "null".
std::string storageClassName(int columnType);

// The columns of `connections` in table order, for SELECTs that read a
// whole Connection with readConnectionRow.
inline constexpr const char* kConnectionColumns =
    "id, name, host, port, username, force_ipv4, use_tls, notes, tag_ids, created_at, updated_at";
Result<Connection> readConnectionRow(const Statement& st);

}  // namespace corvelle::store
