#include "store/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/text.hpp"
#include "temp_env.hpp"

namespace corvelle::store {
namespace {

using corvelle::testing::TempEnv;

// Records a non-fatal failure with the store's message and returns null, so the caller's
// ASSERT_TRUE is what ends the test.
std::unique_ptr<Database> mustOpen(std::initializer_list<Table> tables) {
  auto db = openDefault(tables);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? std::move(*db) : nullptr;
}

// Collects the first column of each row as text. step yields true per row and false at the end. An
// error ends the loop because the returned value is then empty. An empty arg is not bound, so only
// queries without a placeholder, or where NULL is acceptable, should pass none.
std::vector<std::string> strings(Database& db, const std::string& sql, const std::string& arg = "") {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  if (!st) return {};
  if (!arg.empty()) st->bind(1, std::string_view(arg));
  std::vector<std::string> out;
  while (auto row = st->step()) {
    if (!*row) break;
    out.push_back(st->columnText(0));
  }
  return out;
}

// Maps each column name to its declared type in lower case, for checks that ignore column order.
std::map<std::string, std::string> columnTypes(Database& db, const std::string& table) {
  auto st = db.prepare("SELECT name, lower(type) FROM pragma_table_info(?)");
  EXPECT_TRUE(st.has_value());
  st->bind(1, std::string_view(table));
  std::map<std::string, std::string> out;
  while (auto row = st->step()) {
    if (!*row) break;
    out[st->columnText(0)] = st->columnText(1);
  }
  return out;
}

// Column names in declaration (cid) order, joined with commas, e.g. "id,name,color" for tags.
std::string columnOrder(Database& db, const std::string& table) {
  return text::join(strings(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table), ",");
}

// On first start the config subdirectory must appear with mode 0755. Exactly the four requested
// tables, three named indexes and no NOT NULL or default constraints must follow.
TEST(Schema, FirstStartCreatesDirectoryTablesAndIndexes) {
  TempEnv env;
  ASSERT_FALSE(std::filesystem::exists(env.config()));
  auto db = mustOpen({Table::Connections, Table::Tags, Table::Views, Table::OsLifecycleCaches});
  ASSERT_TRUE(db);

  struct stat sb {};
  ASSERT_EQ(::stat((env.config() + "/corvelle").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::exists(env.dbPath()));

  // The sqlite_ pattern leaves out internal tables such as sqlite_sequence, which AUTOINCREMENT
  // creates.
  EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"connections", "os_lifecycle_caches", "tags", "views"}));
  // Automatic indexes that SQLite builds for primary keys have NULL sql, so only the store's own
  // indexes are listed.
  EXPECT_EQ(strings(*db, "SELECT name || ':' || tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                         "ORDER BY name"),
            (std::vector<std::string>{"idx_os_lifecycle_caches_fetched_at:os_lifecycle_caches",
                                      "idx_tags_name:tags", "idx_views_sort_order:views"}));
  // The tag name index is unique, so two tags cannot share a name. The views sort index is not
  // unique, so groups may share a sort order.
  EXPECT_EQ(strings(*db, "SELECT \"unique\" FROM pragma_index_list('tags') WHERE name='idx_tags_name'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(strings(*db, "SELECT \"unique\" FROM pragma_index_list('views') WHERE name='idx_views_sort_order'"),
            std::vector<std::string>{"0"});

  struct Expect {
    std::string table, columns, types, pk;
  };
  const Expect tables[] = {
      {"connections", "id,name,host,port,username,force_ipv4,use_tls,notes,tag_ids,created_at,updated_at",
       "integer,text,text,integer,text,numeric,numeric,text,text,datetime,datetime", "id"},
      {"tags", "id,name,color", "text,text,text", "id"},
      {"views", "id,name,description,filter_config,server_count,sort_order,created_at,updated_at",
       "text,text,text,text,integer,integer,datetime,datetime", "id"},
      {"os_lifecycle_caches", "product,payload,fetched_at", "text,text,datetime", "product"},
  };
  for (const auto& e : tables) {
    SCOPED_TRACE(e.table);
    EXPECT_EQ(columnOrder(*db, e.table), e.columns);
    EXPECT_EQ(text::join(strings(*db, "SELECT lower(type) FROM pragma_table_info(?) ORDER BY cid", e.table), ","),
              e.types);
    EXPECT_EQ(text::join(strings(*db, "SELECT name FROM pragma_table_info(?) WHERE pk > 0", e.table), ","), e.pk);
    // Counts columns declared NOT NULL or with a default. The expected zero means every column
    // accepts NULL and has no default.
    EXPECT_EQ(strings(*db, "SELECT count(*) FROM pragma_table_info(?) WHERE \"notnull\" OR dflt_value IS NOT NULL",
                      e.table),
              std::vector<std::string>{"0"});
  }
  auto sql = strings(*db, "SELECT sql FROM sqlite_master WHERE name='connections'");
  ASSERT_EQ(sql.size(), 1u);
  // AUTOINCREMENT keeps connection ids from being reused after deletes; the changed-type test
  // depends on it.
  EXPECT_NE(text::toLower(sql[0]).find("autoincrement"), std::string::npos);
}

// Compares the whole file byte for byte. Reopening each table alone, Connections twice, must write
// nothing when the schema already matches.
TEST(Schema, SecondStartLeavesTheFileUnchanged) {
  TempEnv env;
  {
    auto db = mustOpen({Table::Connections, Table::Tags, Table::Views, Table::OsLifecycleCaches});
    ASSERT_TRUE(db->exec("INSERT INTO connections (name) VALUES ('a')"));
  }
  std::string before = TempEnv::readFile(env.dbPath());
  ASSERT_FALSE(before.empty());
  // Tables are opened one per handle and in a different order from creation, so the check does not
  // depend on order.
  for (Table t : {Table::Connections, Table::OsLifecycleCaches, Table::Connections, Table::Tags, Table::Views}) {
    auto db = mustOpen({t});
    ASSERT_TRUE(db);
  }
  EXPECT_EQ(TempEnv::readFile(env.dbPath()), before);
}

// A file with fewer columns gains the missing ones appended after the existing ones, as the
// expected order shows. Old rows survive, and a NULL tag_ids reads back as an empty list. The
// views index is created on the existing table.
TEST(Schema, OldFileGainsMissingColumnsAndKeepsRows) {
  TempEnv env;
  auto path = defaultDBPath();
  ASSERT_TRUE(path);
  {
    auto db = Database::open(*path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("CREATE TABLE connections (id integer PRIMARY KEY AUTOINCREMENT, name text, host text, "
                            "port integer, username text, created_at datetime, updated_at datetime);"
                            "INSERT INTO connections (name, host, port) VALUES ('web', 'h1', 22);"
                            "CREATE TABLE views (id text, name text, sort_order integer, PRIMARY KEY (id));"
                            "INSERT INTO views VALUES ('g1', 'G', 3);"));
  }
  auto db = mustOpen({Table::Connections, Table::Views});
  ASSERT_TRUE(db);
  EXPECT_EQ(columnOrder(*db, "connections"),
            "id,name,host,port,username,created_at,updated_at,force_ipv4,use_tls,notes,tag_ids");
  EXPECT_EQ(columnTypes(*db, "connections")["tag_ids"], "text");
  auto list = listConnections(*db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "web");
  EXPECT_EQ((*list)[0].port, 22);
  EXPECT_EQ((*list)[0].tagIDs, TagIDList(std::vector<std::string>{}));
  EXPECT_EQ(strings(*db, "SELECT name || sort_order FROM views"), std::vector<std::string>{"G3"});
  EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type='index' AND name='idx_views_sort_order'").size(),
            1u);
}

// port is declared text and force_ipv4 boolean here, so both columns differ from the expected
// types and the table must be rebuilt. legacy and its index are not in the store's schema and must
// still be there afterwards. Row 'b' took id 2 before it was deleted.
TEST(Schema, ChangedDeclaredTypeKeepsRowsUnknownColumnsAndIdSequence) {
  TempEnv env;
  auto path = defaultDBPath();
  ASSERT_TRUE(path);
  {
    auto db = Database::open(*path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec(
        "CREATE TABLE connections (id integer PRIMARY KEY AUTOINCREMENT, name text, host text, port text, "
        "username text, force_ipv4 boolean, use_tls numeric, notes text, tag_ids text, created_at datetime, "
        "updated_at datetime, legacy text);"
        "CREATE INDEX idx_legacy ON connections(legacy);"
        "INSERT INTO connections (name, port, force_ipv4, legacy) VALUES ('a', '2222', 1, 'keep me');"
        "INSERT INTO connections (name) VALUES ('b');"
        "DELETE FROM connections WHERE name = 'b';"));
  }
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db);
  auto types = columnTypes(*db, "connections");
  EXPECT_EQ(types["port"], "integer");
  EXPECT_EQ(types["force_ipv4"], "numeric");
  EXPECT_EQ(types["legacy"], "text");
  EXPECT_EQ(strings(*db, "SELECT id || name || port || force_ipv4 || legacy FROM connections"),
            std::vector<std::string>{"1a22221keep me"});
  EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE name='idx_legacy'").size(), 1u);
  ASSERT_TRUE(db->exec("INSERT INTO connections (name) VALUES ('c')"));
  // id 3 rather than 2 shows the AUTOINCREMENT counter survived the rebuild.
  EXPECT_EQ(strings(*db, "SELECT id FROM connections WHERE name='c'"), std::vector<std::string>{"3"});
  // No table with "rebuild" in its name may be left over after the change.
  EXPECT_EQ(strings(*db, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%rebuild%'"),
            std::vector<std::string>{"0"});
}

// Covers three failures: a file that is not a database, a regular file where the config directory
// belongs, and no usable config location.
TEST(Schema, StartupErrors) {
  TempEnv env;
  {
    // Not a database: the open is lazy, so the schema step reports it.
    std::filesystem::create_directories(env.config() + "/corvelle");
    // 4096 bytes of 'x' fill the place of the database file. Either message prefix is accepted,
    // depending on whether open or the first schema statement notices first.
    std::ofstream(env.dbPath()) << std::string(4096, 'x');
    auto db = openDefault({Table::Connections});
    ASSERT_FALSE(db);
    EXPECT_TRUE(text::startsWith(db.error().message, "migrate sqlite: file is not a database") ||
                text::startsWith(db.error().message, "open sqlite: "))
        << db.error().message;
  }
  {
    std::filesystem::remove_all(env.config());
    // A regular file at the config path makes creating the subdirectory fail with "not a
    // directory".
    std::ofstream(env.config()) << "a file where the directory should be";
    auto path = defaultDBPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "create config dir: mkdir " + env.config() + ": not a directory");
  }
  {
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    auto path = defaultDBPath();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, env.home() + "/.config/corvelle/connections.db");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "", 1);
    path = defaultDBPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, "resolve config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
}

// The stored text is wall time at the record's offset with a ±HH:MM suffix. Trailing zeros of the
// fraction are dropped, so 123400000 ns prints as .1234, and a zero fraction prints none. With
// offset -19800 (-5:30), 08:05:03 UTC prints as 02:35:03-05:30.
TEST(Values, StoredTimeForm) {
  Timestamp t;
  t.offsetSeconds = 3600;
  // 2025-01-14 09:05:03.1234 at +01:00
  t.unixNanos = 1736841903LL * 1000000000 + 123400000;
  EXPECT_EQ(formatStoredTime(t), "2025-01-14 09:05:03.1234+01:00");
  t.unixNanos = 1736841903LL * 1000000000;
  EXPECT_EQ(formatStoredTime(t), "2025-01-14 09:05:03+01:00");
  t.offsetSeconds = 0;
  EXPECT_EQ(formatStoredTime(t), "2025-01-14 08:05:03+00:00");
  t.offsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(formatStoredTime(t), "2025-01-14 02:35:03-05:30");
}

TEST(Values, AcceptedTimeReadForms) {
  const std::int64_t base = 1736841903LL;  // 2025-01-14 08:05:03 UTC
  struct Case {
    const char* text;
    std::int64_t nanos;
    int offset;
  };
  // Space or T separators, fractions down to nanoseconds, Z or a numeric offset are all read.
  // Missing seconds or a missing time count as zero, and text without an offset is read as UTC
  // with offset 0.
  const Case cases[] = {
      {"2025-01-14 09:05:03.1234+01:00", base * 1000000000 + 123400000, 3600},
      {"2025-01-14T09:05:03.1234+01:00", base * 1000000000 + 123400000, 3600},
      {"2025-01-14 09:05:03+01:00", base * 1000000000, 3600},
      {"2025-01-14 02:35:03-05:30", base * 1000000000, -19800},
      {"2025-01-14 08:05:03.5", base * 1000000000 + 500000000, 0},
      {"2025-01-14T08:05:03.000000001", base * 1000000000 + 1, 0},
      {"2025-01-14 08:05:03", base * 1000000000, 0},
      {"2025-01-14T08:05:03Z", base * 1000000000, 0},
      {"2025-01-14 08:05", (base - 3) * 1000000000, 0},
      {"2025-01-14T08:05", (base - 3) * 1000000000, 0},
      {"2025-01-14", (base - 8 * 3600 - 5 * 60 - 3) * 1000000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseStoredTime(c.text);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->unixNanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
  // Rejected inputs include a month, day or hour out of range, an unknown separator, a dot with no
  // digits and a one-digit offset hour.
  for (const char* bad : {"", "yesterday", "2025-13-01", "2025-02-30", "2025-01-14 25:00", "2025-01-14X08:05",
                          "2025-01-14 08:05:03.", "2025-01-14 08:05:03+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseStoredTime(bad));
  }
  // The round trip of the current local time shows the stored form keeps full nanosecond precision
  // and the offset.
  Timestamp now = nowLocal();
  auto back = parseStoredTime(formatStoredTime(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
}

TEST(Values, TagIDsReadForms) {
  TempEnv env;
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db);
  struct Case {
    const char* name;
    const char* insertValue;  // SQL literal for tag_ids
    std::vector<std::string> want;
  };
  // NULL, empty, blank, JSON null and [] all read as an empty list, and a JSON array of strings is
  // decoded. Any other text is split on commas and semicolons, with spaces trimmed and empty
  // pieces dropped but repeats kept. So [1,2] becomes "[1" and "2]", and a blob is read like its
  // text.
  const Case cases[] = {
      {"null", "NULL", {}},
      {"empty", "''", {}},
      {"blank", "'  \t '", {}},
      {"json array", "'[\"x\"]'", {"x"}},
      {"json null", "'null'", {}},
      {"json empty", "'[]'", {}},
      {"separators", "'a1, b2;c3'", {"a1", "b2", "c3"}},
      {"repeats kept", "'a,,a ; b'", {"a", "a", "b"}},
      {"json of non-strings is split", "'[1,2]'", {"[1", "2]"}},
      {"blob", "CAST('[\"p\",\"q\"]' AS BLOB)", {"p", "q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->exec("DELETE FROM connections"));
    ASSERT_TRUE(db->exec(std::string("INSERT INTO connections (name, tag_ids) VALUES ('n', ") + c.insertValue + ")"));
    auto list = listConnections(*db);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].tagIDs, TagIDList(c.want));
  }
  // The column's text affinity turns numbers into text on the way in, so a
  // number can only reach the reader from another expression.
  for (auto [value, type] : {std::pair{"42", "integer"}, std::pair{"4.5", "real"}}) {
    auto st = db->prepare(std::string("SELECT ") + value);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    auto ids = readTagIDs(*st, 0);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message, std::string("unsupported tag_ids type: ") + type);
    auto cfg = readFilterConfig(*st, 0);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message, std::string("unsupported filter_config type: ") + type);
  }
}

// An absent list and an empty list are both written as "[]", and quotes inside an id are
// JSON-escaped.
TEST(Values, TagIDsWriteForms) {
  EXPECT_EQ(encodeTagIDs(std::nullopt), "[]");
  EXPECT_EQ(encodeTagIDs(std::vector<std::string>{}), "[]");
  EXPECT_EQ(encodeTagIDs(std::vector<std::string>{"a1", "b\"2"}), "[\"a1\",\"b\\\"2\"]");
}

TEST(Values, FilterConfigForms) {
  // Absent tags are written as null. When reading, blank text, JSON null, {} and a null tags field
  // all become an empty list, and unknown keys are ignored.
  EXPECT_EQ(encodeFilterConfig({}), "{\"tags\":null}");
  EXPECT_EQ(encodeFilterConfig({std::vector<std::string>{"a1", "b2"}}), "{\"tags\":[\"a1\",\"b2\"]}");
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> want;  // nullopt: fails
  };
  const Case cases[] = {
      {"", std::vector<std::string>{}},
      {"  ", std::vector<std::string>{}},
      {"{\"tags\":null}", std::vector<std::string>{}},
      {"null", std::vector<std::string>{}},
      {"{}", std::vector<std::string>{}},
      {" {\"tags\":[\"a\",\"b\"],\"other\":1} ", std::vector<std::string>{"a", "b"}},
      {"not json", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{\"tags\":\"a\"}", std::nullopt},
      {"{\"tags\":[1]}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseFilterConfigText(c.text);
    if (!c.want) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tags, c.want);
  }
}

// Connection JSON uses camelCase keys (forceIpv4, useTls, tagIds), while Group uses snake_case.
// Times become ISO text with T, a trimmed fraction (.12) and Z for offset 0. An absent tagIDs
// serialises as null and an empty one as [].
TEST(Values, JSONForms) {
  Connection c;
  c.id = 7;
  c.name = "n";
  c.port = 22;
  c.forceIPv4 = true;
  c.createdAt = {1736841903LL * 1000000000 + 120000000, 3600};
  c.updatedAt = {1736841903LL * 1000000000, 0};
  nlohmann::json j = c;
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["forceIpv4"], true);
  EXPECT_EQ(j["useTls"], false);
  EXPECT_TRUE(j["tagIds"].is_null());
  EXPECT_EQ(j["createdAt"], "2025-01-14T09:05:03.12+01:00");
  EXPECT_EQ(j["updatedAt"], "2025-01-14T08:05:03Z");
  c.tagIDs = std::vector<std::string>{};
  EXPECT_EQ(nlohmann::json(c)["tagIds"], nlohmann::json::array());

  Group g;
  g.id = "g";
  g.sortOrder = -2;
  j = g;
  // nlohmann's default object keeps keys sorted, hence this order. A default Timestamp prints as
  // the Unix epoch.
  EXPECT_EQ(j.dump(), "{\"created_at\":\"1970-01-01T00:00:00Z\",\"description\":\"\",\"filter_config\":{\"tags\":null},"
                      "\"id\":\"g\",\"name\":\"\",\"server_count\":0,\"sort_order\":-2,\"updated_at\":\"1970-01-01T00:"
                      "00:00Z\"}");

  // A null notes value is accepted and an absent tagIds stays unset. A port given as a string
  // throws instead of converting.
  auto in = nlohmann::json::parse(R"({"name":"a","port":2222,"forceIpv4":true,"notes":null})").get<ConnectionInput>();
  EXPECT_EQ(in.name, "a");
  EXPECT_EQ(in.port, 2222);
  EXPECT_TRUE(in.forceIPv4);
  EXPECT_FALSE(in.tagIDs.has_value());
  EXPECT_THROW(nlohmann::json::parse(R"({"port":"22"})").get<ConnectionInput>(), nlohmann::json::exception);
  auto gi = nlohmann::json::parse(R"({"name":"G","filter_config":{"tags":["t"]}})").get<GroupInput>();
  EXPECT_EQ(gi.filterConfig.tags, std::optional<std::vector<std::string>>(std::vector<std::string>{"t"}));
}

// Rows come back ordered by name with "Alpha" before "alpha" before "beta". A NULL created_at is
// accepted, and a date-only value is read as midnight.
TEST(Handle, ConnectionQueries) {
  TempEnv env;
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db);
  auto empty = listConnections(*db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(db->exec("INSERT INTO connections (name, host, port, force_ipv4, use_tls, created_at) VALUES "
                       "('beta','b',22,0,1,'2025-01-14 09:05:03.1234+01:00'),('Alpha','a',0,1,0,NULL),"
                       "('alpha','c',2222,0,0,'2025-01-14')"));
  auto list = listConnections(*db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[2].name, "beta");
  EXPECT_TRUE((*list)[0].forceIPv4);
  EXPECT_TRUE((*list)[2].useTLS);
  EXPECT_EQ(formatStoredTime((*list)[2].createdAt), "2025-01-14 09:05:03.1234+01:00");

  // List index 2 is "beta", whose host is "b". Ids 0, 999 and the largest uint64, which does not
  // fit a signed SQLite integer, all report "record not found".
  auto one = getConnection(*db, (*list)[2].id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->host, "b");
  for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{999}, ~std::uint64_t{0}}) {
    auto none = getConnection(*db, missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "record not found");
  }
  // One unreadable created_at makes the whole listing fail rather than skip the row.
  ASSERT_TRUE(db->exec("UPDATE connections SET created_at = 'garbage' WHERE name = 'beta'"));
  EXPECT_FALSE(listConnections(*db));
}

// While this thread holds a transaction on the handle, another thread's exec on the same handle
// must wait. After 100 ms it must still not have run. Dropping tx rolls back "inside", and only
// then does "outside" get in. A second commit on a finished transaction fails.
TEST(Handle, TransactionKeepsOtherThreadsOut) {
  TempEnv env;
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db);
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    other = std::thread([&] {
      // Would land inside the open transaction if it were not kept out.
      auto s = db->exec("INSERT INTO connections (name) VALUES ('outside')");
      EXPECT_TRUE(s) << s.error().message;
      otherDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherDone.load());
    ASSERT_TRUE(db->exec("INSERT INTO connections (name) VALUES ('inside')"));
    // Rolled back by the destructor.
  }
  other.join();
  EXPECT_EQ(strings(*db, "SELECT name FROM connections"), std::vector<std::string>{"outside"});

  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db->exec("INSERT INTO connections (name) VALUES ('committed')"));
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->commit());
  EXPECT_EQ(strings(*db, "SELECT count(*) FROM connections"), std::vector<std::string>{"2"});
}

TEST(Handle, ManyThreadsOnOneHandleAndAcrossHandles) {
  TempEnv env;
  auto a = mustOpen({Table::Connections});
  auto b = mustOpen({Table::Connections});
  ASSERT_TRUE(a && b);
  // 6 threads each insert 25 rows, so 150 rows are expected. Odd-numbered threads use handle a and
  // even ones b, so locking is exercised within a handle and across handles.
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Database& db = t % 2 ? *a : *b;
      auto check = [&](const Status& s, const char* what) {
        if (!s) {
          ++failures;
          ADD_FAILURE() << what << ": " << s.error().message;
        }
      };
      for (int i = 0; i < kEach; ++i) {
        {
          auto st = db.prepare("INSERT INTO connections (name) VALUES (?)");
          check(st ? st->bind(1, std::string_view("n")).run() : Status(std::unexpected(st.error())), "insert");
        }
        // Iterations 0, 10 and 20 also run an update inside a transaction, three per thread,
        // alongside the other threads' inserts and listings.
        if (i % 10 == 0) {
          auto tx = db.begin();
          check(tx ? Status() : Status(std::unexpected(tx.error())), "begin");
          if (!tx) continue;
          {
            auto up = db.prepare("UPDATE connections SET port = port + 1 WHERE id = 1");
            check(up ? up->run() : Status(std::unexpected(up.error())), "update");
          }
          check(tx->commit(), "commit");
        }
        auto l = listConnections(db);
        check(l ? Status() : Status(std::unexpected(l.error())), "list");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(strings(*a, "SELECT count(*) FROM connections"), std::vector<std::string>{std::to_string(kThreads * kEach)});
}

// A raw sqlite3 connection holds an exclusive lock as another program would. The insert must keep
// retrying for about kBusyTimeoutMs, with 200 ms of slack, then fail with SQLite's "database is
// locked". It succeeds once the lock is released.
TEST(Handle, LockHeldByAnotherProcessWaitsThenReportsBusy) {
  TempEnv env;
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db);
  // A connection outside this process's handles, as another program would hold.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(env.dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto s = db->exec("INSERT INTO connections (name) VALUES ('x')");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(kBusyTimeoutMs - 200));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(db->exec("INSERT INTO connections (name) VALUES ('x')"));
}

// After close, prepare and begin fail instead of touching a freed connection, and a second close
// still succeeds.
TEST(Handle, ClosedHandleFailsCleanly) {
  TempEnv env;
  auto db = mustOpen({Table::Connections});
  ASSERT_TRUE(db->close());
  EXPECT_FALSE(db->prepare("SELECT 1"));
  EXPECT_FALSE(db->begin());
  EXPECT_TRUE(db->close());
}

}  // namespace
}  // namespace corvelle::store
