/*
 * Tests ConnectionService against a temporary database file: the startup and shutdown lifecycle,
 * list ordering, verbatim storage of input, update and delete rules, and its bindings on the
 * method bridge. rawColumn reads columns through a second Database handle, so the tests see the
 * on-disk form rather than the service's decoded records. The fixture starts the service in SetUp
 * and expects a clean shutdown in TearDown, so each test runs against a fresh, open service.
 */
#include "inventory/connection_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../store/temp_env.hpp"
#include "shell/registry.hpp"

namespace corvelle::inventory {
namespace {

using corvelle::testing::TempEnv;
using store::ConnectionInput;

// Reads one text column straight from the file, as another process would.
std::vector<std::string> rawColumn(const std::string& path, const std::string& sql) {
  // A separate handle on the file, unrelated to the service's own.
  auto db = store::Database::open(path);
  EXPECT_TRUE(db);
  auto st = (*db)->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.push_back(st->isNull(0) ? "<null>" : st->columnText(0));
  return out;
}

class ConnectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.startup()); }
  void TearDown() override { EXPECT_TRUE(svc.shutdown()); }
  TempEnv env;
  ConnectionService svc;
};

// Before startup every operation fails with the same message. Shutdown without startup succeeds
// and creates no file, and after a real shutdown the calls fail again.
TEST(ConnectionServiceNoStart, EveryOperationNeedsTheHandle) {
  TempEnv env;
  ConnectionService svc;
  EXPECT_EQ(svc.ListConnections().error().message, "database not initialized");
  EXPECT_EQ(svc.GetConnection(1).error().message, "database not initialized");
  EXPECT_EQ(svc.CreateConnection({}).error().message, "database not initialized");
  EXPECT_EQ(svc.UpdateConnection(1, {}).error().message, "database not initialized");
  EXPECT_EQ(svc.DeleteConnection(1).error().message, "database not initialized");
  EXPECT_EQ(svc.OpenSSHTerminal(1).error().message, "database not initialized");
  EXPECT_TRUE(svc.shutdown());
  EXPECT_FALSE(std::filesystem::exists(env.dbPath()));
  ASSERT_TRUE(svc.startup());
  EXPECT_EQ(svc.dbPath(), env.dbPath());
  ASSERT_TRUE(svc.shutdown());
  EXPECT_EQ(svc.ListConnections().error().message, "database not initialized");
}

// Bytewise order puts uppercase before lowercase: "Alpha" < "alpha" < "beta". An empty list also
// serialises as [] rather than null.
TEST_F(ConnectionServiceTest, ListsByNameBytewise) {
  auto empty = svc.ListConnections();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(nlohmann::json(*empty).dump(), "[]");
  for (const char* n : {"beta", "Alpha", "alpha"}) ASSERT_TRUE(svc.CreateConnection({.name = n}));
  auto list = svc.ListConnections();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& c : *list) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

// Whitespace is neither trimmed nor checked, and quote and SQL text in notes is stored as plain
// text.
TEST_F(ConnectionServiceTest, CreateStoresInputUnchanged) {
  ConnectionInput in{.name = "  web ", .host = "", .port = 0, .username = " admin\t", .forceIPv4 = true,
                     .useTLS = true, .notes = "x'); DROP TABLE connections; --"};
  auto c = svc.CreateConnection(in);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_GT(c->id, 0u);
  EXPECT_FALSE(c->tagIDs.has_value());  // the create answer carries the absent list
  EXPECT_EQ(c->createdAt, c->updatedAt);
  EXPECT_FALSE(c->createdAt.isZero());
  EXPECT_TRUE(nlohmann::json(*c)["tagIds"].is_null());

  // The absent list is stored as "[]", so a later read gives an empty list (below) while the
  // create answer says null.
  EXPECT_EQ(rawColumn(env.dbPath(), "SELECT tag_ids FROM connections"), std::vector<std::string>{"[]"});
  // Concatenates the column type with both flags, so "integer11" means both booleans are stored as
  // the integer 1.
  EXPECT_EQ(rawColumn(env.dbPath(), "SELECT typeof(force_ipv4) || force_ipv4 || use_tls FROM connections"),
            std::vector<std::string>{"integer11"});
  auto got = svc.GetConnection(c->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "  web ");
  EXPECT_EQ(got->host, "");
  EXPECT_EQ(got->port, 0);
  EXPECT_EQ(got->username, " admin\t");
  EXPECT_EQ(got->notes, in.notes);
  EXPECT_EQ(got->tagIDs, store::TagIDList(std::vector<std::string>{}));
  EXPECT_EQ(got->createdAt, c->createdAt);

  auto tagged = svc.CreateConnection({.name = "t", .tagIDs = std::vector<std::string>{"a1", "b2"}});
  ASSERT_TRUE(tagged);
  // Tag ids are stored as compact JSON with no spaces.
  EXPECT_EQ(rawColumn(env.dbPath(), "SELECT tag_ids FROM connections WHERE name = 't'"),
            std::vector<std::string>{"[\"a1\",\"b2\"]"});
  auto empty = svc.CreateConnection({.name = "e", .tagIDs = std::vector<std::string>{}});
  ASSERT_TRUE(empty);
  // An explicitly empty list answers [] rather than null.
  EXPECT_EQ(nlohmann::json(*empty)["tagIds"], nlohmann::json::array());
}

// Update replaces every field, so inputs left out reset to empty; createdAt is kept and updatedAt
// moves.
TEST_F(ConnectionServiceTest, UpdateReplacesEveryFieldKeepsCreatedAtMovesUpdatedAt) {
  auto c = svc.CreateConnection({.name = "a", .host = "h", .port = 2222, .username = "u", .forceIPv4 = true,
                                 .notes = "n", .tagIDs = std::vector<std::string>{"t"}});
  ASSERT_TRUE(c);
  // The pause makes sure the new updatedAt is strictly later than the old one.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto u = svc.UpdateConnection(c->id, {.name = "b"});
  ASSERT_TRUE(u) << u.error().message;
  auto got = svc.GetConnection(c->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "b");
  EXPECT_EQ(got->host, "");
  EXPECT_EQ(got->port, 0);
  EXPECT_EQ(got->username, "");
  EXPECT_FALSE(got->forceIPv4);
  EXPECT_EQ(got->notes, "");
  EXPECT_EQ(got->tagIDs, store::TagIDList(std::vector<std::string>{}));
  EXPECT_EQ(got->createdAt, c->createdAt);
  EXPECT_GT(got->updatedAt.unixNanos, c->updatedAt.unixNanos);
  EXPECT_EQ(got->updatedAt, u->updatedAt);

  // Updating an unknown id fails and creates no row, so the count stays at one.
  auto missing = svc.UpdateConnection(c->id + 100, {.name = "ghost"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "record not found");
  EXPECT_EQ(svc.ListConnections()->size(), 1u);
}

// Deleting the same id twice succeeds both times. New ids stay above every deleted one, even after
// a restart.
TEST_F(ConnectionServiceTest, DeleteIsIdempotentAndIdsAreNeverReused) {
  auto a = svc.CreateConnection({.name = "a"});
  auto b = svc.CreateConnection({.name = "b"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(svc.DeleteConnection(b->id));
  ASSERT_TRUE(svc.DeleteConnection(b->id));
  auto c = svc.CreateConnection({.name = "c"});
  ASSERT_TRUE(c);
  EXPECT_GT(c->id, b->id);
  EXPECT_EQ(svc.GetConnection(b->id).error().message, "record not found");
  // Survives a restart of the service, too.
  ASSERT_TRUE(svc.DeleteConnection(c->id));
  ASSERT_TRUE(svc.shutdown());
  ASSERT_TRUE(svc.startup());
  auto d = svc.CreateConnection({.name = "d"});
  ASSERT_TRUE(d);
  EXPECT_GT(d->id, c->id);
}

// Calls go through the bridge registry by full method name, with arguments sent as a JSON array.
TEST_F(ConnectionServiceTest, BoundOnTheBridge) {
  shell::MethodRegistry r;
  svc.bind(r);
  ASSERT_FALSE(r.takeBindError());
  auto created = r.callRaw(std::nullopt, "main.ConnectionService.CreateConnection",
                           R"([{"name":"web","host":"10.0.0.1","port":22,"tagIds":["x"]}])");
  ASSERT_TRUE(created.ok) << created.body;
  auto c = nlohmann::json::parse(created.body);
  EXPECT_EQ(c["name"], "web");
  // The id must reach the UI as an unsigned JSON number.
  EXPECT_TRUE(c["id"].is_number_unsigned());

  auto byName = r.callRaw(std::nullopt, "main.ConnectionService.ListConnections", "[]");
  // A call by numeric id with an empty name must give exactly the same body as the call by name.
  auto byId = r.callRaw(645322174u, "", "[]");
  ASSERT_TRUE(byName.ok && byId.ok);
  EXPECT_EQ(byName.body, byId.body);
  EXPECT_EQ(nlohmann::json::parse(byId.body)[0]["tagIds"], nlohmann::json::array({"x"}));

  auto del = r.callRaw(std::nullopt, "main.ConnectionService.DeleteConnection", "[" + c["id"].dump() + "]");
  ASSERT_TRUE(del.ok);
  // A method returning nothing answers JSON null.
  EXPECT_EQ(del.body, "null");
  auto get = r.callRaw(std::nullopt, "main.ConnectionService.GetConnection", "[" + c["id"].dump() + "]");
  EXPECT_FALSE(get.ok);
  // A failed call's body carries the error message under "message".
  EXPECT_EQ(nlohmann::json::parse(get.body)["message"], "record not found");
  // An extra argument is rejected as a TypeError rather than ignored.
  auto tooMany = r.callRaw(std::nullopt, "main.ConnectionService.DeleteConnection", "[1, 2]");
  EXPECT_FALSE(tooMany.ok);
  EXPECT_EQ(tooMany.errorKind, "TypeError");

  // All seven methods must resolve under the service's prefix.
  for (const char* m : {"ListConnections", "GetConnection", "CreateConnection", "UpdateConnection",
                        "DeleteConnection", "ListSSHKeys", "OpenSSHTerminal"})
    EXPECT_TRUE(r.resolve(std::nullopt, std::string("main.ConnectionService.") + m)) << m;
}

}  // namespace
}  // namespace corvelle::inventory
