/*
 * Implements the SQLite wrapper declared in database.hpp, the schema migration, the default
 * database path and the readers that turn stored values into records. prepare() and begin() take
 * the recursive lock shared by every handle on the same file. They move it into the returned
 * Statement or Transaction, which releases it in finalize(), commit() or rollback(). migrate()
 * compares each table definition with the file's schema inside one BEGIN IMMEDIATE transaction. It
 * creates a missing table, adds missing columns, or rebuilds the table by copying its rows. The
 * readers expect rows selected in kConnectionColumns order and map NULL to empty values.
 */
#include "store/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace corvelle::store {

// --- Statement ------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      db_(std::exchange(o.db_, nullptr)),
      bindError_(std::exchange(o.bindError_, SQLITE_OK)),
      lock_(std::move(o.lock_)) {}

// The self-move guard matters because finalize() runs first: it drops this statement and its lock
// before taking over the other's, so a statement never holds two locks.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    finalize();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    bindError_ = std::exchange(o.bindError_, SQLITE_OK);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

// The statement is finalized before the lock is released, so no other thread can use the
// connection while it is still live. Resetting lock_ to an empty unique_lock makes a second call,
// or the destructor after a move, do nothing.
void Statement::finalize() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  db_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
  lock_ = {};
}

// Only the first failing code is kept in bindError_; later binds are still attempted. On a closed
// statement the code is SQLITE_MISUSE. A parameter index the SQL lacks gives SQLite's range error,
// which step() reports.
Statement& Statement::bind(int index, std::int64_t v) {
  int rc = stmt_ ? sqlite3_bind_int64(stmt_, index, v) : SQLITE_MISUSE;
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double v) {
  int rc = stmt_ ? sqlite3_bind_double(stmt_, index, v) : SQLITE_MISUSE;
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as bind returns.
Statement& Statement::bind(int index, std::string_view v) {
  int rc = stmt_ ? sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                 : SQLITE_MISUSE;
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bindNull(int index) {
  int rc = stmt_ ? sqlite3_bind_null(stmt_, index) : SQLITE_MISUSE;
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

// bindError_ is never cleared, so once a bind has failed every later step() fails without running
// the statement.
Result<bool> Statement::step() {
  if (!stmt_) return fail("sql: statement is closed");
  if (bindError_ != SQLITE_OK) return fail(sqlite3_errstr(bindError_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Ends the statement's implicit read transaction at once.
    sqlite3_reset(stmt_);
    return false;
  }
  // The message is copied before sqlite3_reset so the reset cannot replace it.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(msg));
}

// Rows are stepped over and discarded; the first error stops the loop and is returned.
Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int Statement::columnType(int col) const { return stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL; }
bool Statement::isNull(int col) const { return columnType(col) == SQLITE_NULL; }
std::int64_t Statement::columnInt(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }
double Statement::columnDouble(int col) const { return stmt_ ? sqlite3_column_double(stmt_, col) : 0.0; }

// Both NULL and zero-length values come back as "". The pointer is fetched before
// sqlite3_column_bytes, the order SQLite needs for the byte count to match the returned form.
std::string Statement::columnText(int col) const {
  if (!stmt_) return {};
  // Blob or text: the bytes as stored.
  const void* p = sqlite3_column_type(stmt_, col) == SQLITE_BLOB ? sqlite3_column_blob(stmt_, col)
                                                                  : static_cast<const void*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

// --- Transaction ------------------------------------------------------------

Transaction::Transaction(Transaction&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), lock_(std::move(o.lock_)) {}

// The destructor discards any rollback error.
Transaction::~Transaction() { (void)rollback(); }

// db_ is cleared first, so a second call returns at once. ROLLBACK is issued only while SQLite
// still has a transaction open, because autocommit is back on once one has ended.
Status Transaction::rollback() {
  if (!db_) return {};
  Database* db = std::exchange(db_, nullptr);
  Status st;
  if (db->db_ && !sqlite3_get_autocommit(db->db_)) st = db->execLocked("ROLLBACK");
  if (lock_.owns_lock()) lock_.unlock();
  return st;
}

// If COMMIT fails, rollback() still ends the transaction and frees the lock, and the COMMIT error
// is returned. Calling commit() again gives the "already committed" error.
Status Transaction::commit() {
  if (!db_) return fail("sql: transaction has already been committed or rolled back");
  Status st = db_->execLocked("COMMIT");
  if (!st) {
    Error e = st.error();
    (void)rollback();
    return std::unexpected(e);
  }
  db_ = nullptr;
  if (lock_.owns_lock()) lock_.unlock();
  return {};
}

// --- Database -------------------------------------------------------------

namespace {

// The lock of every handle on one file, keyed by SQLite's absolute file name.
std::shared_ptr<std::recursive_mutex> fileLock(sqlite3* db) {
  // The registry holds weak pointers, so a file's lock lives only while some Database holds it.
  // Expired entries are pruned on every call. Two opens of the same path get the same mutex, while
  // an unnamed database gets a private one.
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;
  const char* name = sqlite3_db_filename(db, "main");
  std::string key = name && *name ? name : "";
  if (key.empty()) return std::make_shared<std::recursive_mutex>();  // temporary or in-memory database
  std::lock_guard lock(registryMu);
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  auto& slot = registry[key];
  if (auto mu = slot.lock()) return mu;
  auto mu = std::make_shared<std::recursive_mutex>();
  slot = mu;
  return mu;
}

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // On failure SQLite may still return a handle that has to be closed. Its message is used when
  // present, and otherwise the text of the code.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(std::move(msg));
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // With extended codes off, sqlite3_errstr and the returned codes are the primary result codes.
  sqlite3_extended_result_codes(raw, 0);
  // Room for a fleet-sized inventory in the page cache, so repeated listings
  // do not go back to the file for every page.
  sqlite3_exec(raw, "PRAGMA cache_size = -8192", nullptr, nullptr, nullptr);
  return std::unique_ptr<Database>(new Database(raw, fileLock(raw)));
}

Database::~Database() { (void)close(); }

std::string Database::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "sql: database is closed"; }

// The lock is moved into the Statement and held until it is finalized; on a prepare failure it is
// released on return. Because the mutex is recursive, the same thread can prepare while it holds a
// transaction or another statement, as migrate does.
Result<Statement> Database::prepare(std::string_view sql) {
  std::unique_lock lock(*mu_);
  if (!db_) return fail("sql: database is closed");
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return fail(std::move(msg));
  }
  return Statement(st, db_, std::move(lock));
}

// The caller must already hold mu_; Transaction calls this under its own lock. The text is copied
// so sqlite3_exec gets a NUL-terminated string.
Status Database::execLocked(std::string_view sql) {
  if (!db_) return fail("sql: database is closed");
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Status Database::exec(std::string_view sql) {
  std::lock_guard lock(*mu_);
  return execLocked(sql);
}

// The lock is taken before BEGIN and moved into the Transaction, so other threads block in
// prepare/exec/begin until it ends.
Result<Transaction> Database::begin() {
  std::unique_lock lock(*mu_);
  if (auto st = execLocked("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  return Transaction(this, std::move(lock));
}

// db_ is cleared even when closing reports an error, so later calls see a closed database.
Status Database::close() {
  std::lock_guard lock(*mu_);
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

// Both values are per connection, so read them while the statement or transaction that made the
// change still holds the lock.
std::int64_t Database::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int Database::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

// --- Schema -----------------------------------------------------------------

namespace {

struct ColumnDef {
  const char* name;
  const char* type;
  const char* constraint;  // column constraint kept with the definition, or ""
};

struct IndexDef {
  const char* name;
  const char* column;
  bool unique;
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  const char* tableConstraint;  // e.g. PRIMARY KEY (`id`), or ""
  std::vector<IndexDef> indexes;
  bool autoincrement;
};

// The definitions are function statics built on first use. The return after the switch covers
// values outside the enum.
const TableDef& tableDef(Table t) {
  static const TableDef connections{"connections",
                                    {{"id", "integer", "PRIMARY KEY AUTOINCREMENT"},
                                     {"name", "text", ""},
                                     {"host", "text", ""},
                                     {"port", "integer", ""},
                                     {"username", "text", ""},
                                     {"force_ipv4", "numeric", ""},
                                     {"use_tls", "numeric", ""},
                                     {"notes", "text", ""},
                                     {"tag_ids", "text", ""},
                                     {"created_at", "datetime", ""},
                                     {"updated_at", "datetime", ""}},
                                    "",
                                    {},
                                    true};
  static const TableDef tags{"tags",
                             {{"id", "text", ""}, {"name", "text", ""}, {"color", "text", ""}},
                             "PRIMARY KEY (`id`)",
                             {{"idx_tags_name", "name", true}},
                             false};
  static const TableDef views{"views",
                              {{"id", "text", ""},
                               {"name", "text", ""},
                               {"description", "text", ""},
                               {"filter_config", "text", ""},
                               {"server_count", "integer", ""},
                               {"sort_order", "integer", ""},
                               {"created_at", "datetime", ""},
                               {"updated_at", "datetime", ""}},
                              "PRIMARY KEY (`id`)",
                              {{"idx_views_sort_order", "sort_order", false}},
                              false};
  static const TableDef caches{"os_lifecycle_caches",
                               {{"product", "text", ""}, {"payload", "text", ""}, {"fetched_at", "datetime", ""}},
                               "PRIMARY KEY (`product`)",
                               {{"idx_os_lifecycle_caches_fetched_at", "fetched_at", false}},
                               false};
  switch (t) {
    case Table::Connections: return connections;
    case Table::Tags: return tags;
    case Table::Views: return views;
    case Table::OsLifecycleCaches: return caches;
  }
  return connections;
}

// Identifiers come from our own table definitions or from the file's own
// schema; they are still quoted so no name can change a statement.
std::string quoteIdent(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// For example " INTEGER " becomes "integer", the form the definitions use.
std::string normType(std::string_view t) { return text::toLower(text::trim(t)); }

struct ExistingColumn {
  std::string name;
  std::string type;
};

// Extra columns keep their old declared type, or none when it was empty, and the table constraint
// comes last. For tags this builds: CREATE TABLE `tags` (`id` text,`name` text,`color`
// text,PRIMARY KEY (`id`)).
std::string createTableSQL(const std::string& name, const TableDef& def, const std::vector<ExistingColumn>& extra) {
  std::string sql = "CREATE TABLE " + quoteIdent(name) + " (";
  bool first = true;
  for (const auto& c : def.columns) {
    if (!first) sql += ",";
    first = false;
    sql += quoteIdent(c.name) + " " + c.type;
    if (*c.constraint) sql += std::string(" ") + c.constraint;
  }
  for (const auto& c : extra) {
    sql += "," + quoteIdent(c.name);
    if (!c.type.empty()) sql += " " + c.type;
  }
  if (*def.tableConstraint) sql += std::string(",") + def.tableConstraint;
  sql += ")";
  return sql;
}

// For tags this builds: CREATE UNIQUE INDEX `idx_tags_name` ON `tags`(`name`).
std::string createIndexSQL(const TableDef& def, const IndexDef& idx) {
  return std::string(idx.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + quoteIdent(idx.name) + " ON " +
         quoteIdent(def.name) + "(" + quoteIdent(idx.column) + ")";
}

Result<bool> exists(Database& db, const char* type, const std::string& name) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(type)).bind(2, std::string_view(name));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // count(*) always yields one row; the row check only guards the read.
  return *row && st->columnInt(0) > 0;
}

// Copies every row into a table with the wanted declared types, keeping any
// column the definition does not know, then puts it in the old one's place
// with its indexes and triggers. Runs inside the migration's transaction.
Status rebuildTable(Database& db, const TableDef& def, const std::vector<ExistingColumn>& old) {
  const std::string name = def.name;
  const std::string tmp = name + "__corvelle_rebuild";
  std::vector<ExistingColumn> extra;
  std::vector<std::string> copied;
  // Every old column is copied under its own name. Columns the definition lacks (matched
  // case-insensitively) also go into the new table as extra columns, while known ones take the
  // definition's type.
  for (const auto& oc : old) {
    bool known = std::any_of(def.columns.begin(), def.columns.end(),
                             [&](const ColumnDef& c) { return text::toLower(c.name) == text::toLower(oc.name); });
    if (!known) extra.push_back(oc);
    copied.push_back(quoteIdent(oc.name));
  }
  std::vector<std::string> keepSQL;
  {
    // The index and trigger SQL is saved before DROP TABLE removes them. Indexes SQLite made
    // itself have NULL sql and are recreated by the table constraint.
    auto st = db.prepare(
        "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') AND sql IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    st->bind(1, std::string_view(name));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      keepSQL.push_back(st->columnText(0));
    }
  }
  // The AUTOINCREMENT counter is read before the drop deletes its sqlite_sequence row. It is
  // restored with max() afterwards so it does not fall below its old value where the row exists.
  std::optional<std::int64_t> seq;
  if (def.autoincrement) {
    auto has = exists(db, "table", "sqlite_sequence");
    if (!has) return std::unexpected(has.error());
    if (*has) {
      auto st = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?");
      if (!st) return std::unexpected(st.error());
      st->bind(1, std::string_view(name));
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (*row) seq = st->columnInt(0);
    }
  }
  // The order is create the copy, fill it, drop the old table, rename, then recreate its indexes
  // and triggers. Any failure returns at once and the caller's transaction undoes the earlier
  // steps.
  if (auto s = db.exec(createTableSQL(tmp, def, extra)); !s) return s;
  std::string cols = text::join(copied, ",");
  if (auto s = db.exec("INSERT INTO " + quoteIdent(tmp) + " (" + cols + ") SELECT " + cols + " FROM " + quoteIdent(name));
      !s)
    return s;
  if (auto s = db.exec("DROP TABLE " + quoteIdent(name)); !s) return s;
  if (auto s = db.exec("ALTER TABLE " + quoteIdent(tmp) + " RENAME TO " + quoteIdent(name)); !s) return s;
  for (const auto& sql : keepSQL)
    if (auto s = db.exec(sql); !s) return s;
  if (seq) {
    auto st = db.prepare("UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?");
    if (!st) return std::unexpected(st.error());
    st->bind(1, *seq).bind(2, std::string_view(name));
    if (auto s = st->run(); !s) return s;
  }
  return {};
}

Status migrateTable(Database& db, const TableDef& def) {
  auto have = exists(db, "table", def.name);
  if (!have) return std::unexpected(have.error());
  if (!*have) {
    if (auto s = db.exec(createTableSQL(def.name, def, {})); !s) return s;
  } else {
    std::vector<ExistingColumn> old;
    {
      auto st = db.prepare("SELECT name, type FROM pragma_table_info(?)");
      if (!st) return std::unexpected(st.error());
      st->bind(1, std::string_view(def.name));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        old.push_back({st->columnText(0), st->columnText(1)});
      }
    }
    bool rebuild = false;
    std::vector<const ColumnDef*> missing;
    // Only the existing name is lowercased, because the defined names are already lowercase. A
    // declared type of "INT" normalizes to "int", which differs from "integer" and forces a
    // rebuild.
    for (const auto& c : def.columns) {
      auto it = std::find_if(old.begin(), old.end(),
                             [&](const ExistingColumn& e) { return text::toLower(e.name) == c.name; });
      if (it == old.end()) {
        // A key column cannot be added in place.
        if (*c.constraint) rebuild = true;
        missing.push_back(&c);
      } else if (normType(it->type) != c.type) {
        rebuild = true;
      }
    }
    // A rebuild also creates the missing columns, since the new table has every defined column.
    // Copied rows leave those columns NULL.
    if (rebuild) {
      if (auto s = rebuildTable(db, def, old); !s) return s;
    } else {
      for (const ColumnDef* c : missing) {
        if (auto s = db.exec("ALTER TABLE " + quoteIdent(def.name) + " ADD COLUMN " + quoteIdent(c->name) + " " +
                             c->type);
            !s)
          return s;
      }
    }
  }
  // An index is looked up by name only; one that exists with another definition is left alone.
  for (const auto& idx : def.indexes) {
    auto has = exists(db, "index", idx.name);
    if (!has) return std::unexpected(has.error());
    if (!*has)
      if (auto s = db.exec(createIndexSQL(def, idx)); !s) return s;
  }
  return {};
}

}  // namespace

Status Database::migrate(std::initializer_list<Table> tables) {
  // One immediate transaction: services starting together cannot race to
  // create the same table, and a failed upgrade leaves the file as it was.
  auto tx = begin();
  if (!tx) return std::unexpected(tx.error());
  // An early return destroys tx, which rolls back every step so far. The recursive lock lets
  // migrateTable's own statements run on this thread inside the transaction.
  for (Table t : tables)
    if (auto s = migrateTable(*this, tableDef(t)); !s) return s;
  return tx->commit();
}

// --- Paths ------------------------------------------------------------------

namespace {

// The first letter is lowercased, so "No such file or directory" reads "no such file or
// directory".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

#ifdef _WIN32
// The mode is ignored here.
Status mkdirAll(const std::string& dir, int) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
  if (ec) return fail(text::format("mkdir %s: %s", dir.c_str(), ec.message().c_str()));
  return {};
}
#else
// Each prefix up to a '/' is created in turn. For "/a/b" the prefixes are "", "/a" and "/a/b", and
// the empty one is skipped. An existing directory is accepted, while an existing non-directory
// fails.
Status mkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), mode) != 0) {
      int err = errno;
      struct stat sb {};
      if (err == EEXIST && ::stat(path.c_str(), &sb) == 0) {
        if (!S_ISDIR(sb.st_mode)) return fail(text::format("mkdir %s: not a directory", path.c_str()));
        continue;
      }
      return fail(text::format("mkdir %s: %s", path.c_str(), errnoText(err).c_str()));
    }
  }
  return {};
}
#endif

Result<std::string> userConfigDir() {
#ifdef _WIN32
  const char* appData = std::getenv("AppData");
  if (!appData || !*appData) return fail("%AppData% is not defined");
  return std::string(appData);
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid by the base-directory rules and is ignored.
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
#endif
}

}  // namespace

Result<std::string> defaultDBPath() {
  auto base = userConfigDir();
  if (!base) return failWrap("resolve config dir", base.error());
  // The directory is created on every call; one that already exists is fine.
  std::string dir = *base + "/corvelle";
  if (auto s = mkdirAll(dir, 0755); !s) return failWrap("create config dir", s.error());
  return dir + "/connections.db";
}

Result<std::unique_ptr<Database>> openDefault(std::initializer_list<Table> tables) {
  auto path = defaultDBPath();
  if (!path) return std::unexpected(path.error());
  auto db = Database::open(*path);
  if (!db) return failWrap("open sqlite", db.error());
  // On a migrate failure db goes out of scope, which closes the handle.
  if (auto s = (*db)->migrate(tables); !s) return failWrap("migrate sqlite", s.error());
  return db;
}

// --- Value readers ----------------------------------------------------------

std::string storageClassName(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    // The default also covers SQLITE_NULL and any other code.
    default: return "null";
  }
}

Result<Timestamp> readTime(const Statement& st, int col) {
  switch (st.columnType(col)) {
    case SQLITE_NULL: return Timestamp{};
    // An integer counts whole seconds: 90 becomes 90,000,000,000 ns. A real is scaled and
    // truncated, so 1.5 becomes 1,500,000,000 ns. Text and blob go to parseStoredTime.
    case SQLITE_INTEGER: return toLocal(st.columnInt(col) * 1000000000);
    case SQLITE_FLOAT: return toLocal(static_cast<std::int64_t>(st.columnDouble(col) * 1e9));
    default: return parseStoredTime(st.columnText(col));
  }
}

Result<TagIDList> readTagIDs(const Statement& st, int col) {
  int type = st.columnType(col);
  if (type == SQLITE_NULL) return TagIDList(std::vector<std::string>{});
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) return TagIDList(parseTagIDsText(st.columnText(col)));
  return fail("unsupported tag_ids type: " + storageClassName(type));
}

Result<GroupFilterConfig> readFilterConfig(const Statement& st, int col) {
  int type = st.columnType(col);
  if (type == SQLITE_NULL) return GroupFilterConfig{std::vector<std::string>{}};
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) return parseFilterConfigText(st.columnText(col));
  return fail("unsupported filter_config type: " + storageClassName(type));
}

// Column positions follow kConnectionColumns. NULL text reads as "", and the flags are true for
// any non-zero value.
Result<Connection> readConnectionRow(const Statement& st) {
  Connection c;
  c.id = static_cast<std::uint64_t>(st.columnInt(0));
  c.name = st.columnText(1);
  c.host = st.columnText(2);
  c.port = st.columnInt(3);
  c.username = st.columnText(4);
  c.forceIPv4 = st.columnInt(5) != 0;
  c.useTLS = st.columnInt(6) != 0;
  c.notes = st.columnText(7);
  auto tags = readTagIDs(st, 8);
  if (!tags) return std::unexpected(tags.error());
  c.tagIDs = std::move(*tags);
  auto created = readTime(st, 9);
  if (!created) return std::unexpected(created.error());
  c.createdAt = *created;
  auto updated = readTime(st, 10);
  if (!updated) return std::unexpected(updated.error());
  c.updatedAt = *updated;
  return c;
}

// The statement keeps the file lock for the whole loop; the first unreadable row fails the entire
// listing.
Result<std::vector<Connection>> listConnections(Database& db) {
  auto st = db.prepare(std::string("SELECT ") + kConnectionColumns + " FROM connections ORDER BY name");
  if (!st) return std::unexpected(st.error());
  std::vector<Connection> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto c = readConnectionRow(*st);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Connection> getConnection(Database& db, std::uint64_t id) {
  // An id above INT64_MAX cannot be stored as a SQLite integer, so it is reported as not found
  // without a query.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return fail(kNotFound);
  auto st = db.prepare(std::string("SELECT ") + kConnectionColumns +
                       " FROM connections WHERE id = ? ORDER BY id LIMIT 1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, static_cast<std::int64_t>(id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(kNotFound);
  return readConnectionRow(*st);
}

}  // namespace corvelle::store
