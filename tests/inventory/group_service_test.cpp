/*
 * Tests GroupService against a real database in a temporary environment. Each fixture test starts
 * the service, drives it through its public calls, and checks the results in two ways: through
 * ListGroups, and by reading or editing the views table over a separate connection. The order
 * helpers turn a group list into "name:sort_order" strings, so ordering and sort values are
 * compared in one assertion. exec writes rows and triggers the service cannot produce itself, such
 * as equal sort orders, malformed filter_config text or a refused update. The bridge test checks
 * that the same calls work through a MethodRegistry as JSON.
 */
#include "inventory/group_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "../store/temp_env.hpp"
#include "shell/registry.hpp"

namespace corvelle::inventory {
namespace {

using corvelle::testing::TempEnv;
using store::Group;

class GroupServiceTest : public ::testing::Test {
 protected:
  // The NoStart test shows that without startup every operation fails with "database not
  // initialized", so each fixture test depends on this succeeding.
  void SetUp() override { ASSERT_TRUE(svc.startup()); }
  void TearDown() override { EXPECT_TRUE(svc.shutdown()); }

  // On failure it records a non-fatal failure and returns "", so the test keeps running and later
  // comparisons show the effect.
  std::string create(const std::string& name) {
    auto g = svc.CreateGroup({.name = name, .description = name + " servers"});
    EXPECT_TRUE(g) << (g ? "" : g.error().message);
    return g ? g->id : "";
  }
  // "name:sort_order" in list order.
  static std::vector<std::string> order(const Result<std::vector<Group>>& list) {
    std::vector<std::string> out;
    // An error becomes a one-element list, so comparing it against an expected order fails visibly
    // with the service's message instead of dereferencing an empty result.
    if (!list) return {"error: " + list.error().message};
    for (const auto& g : *list) out.push_back(g.name + ":" + std::to_string(g.sortOrder));
    return out;
  }
  std::vector<std::string> order() { return order(svc.ListGroups()); }
  // Opens its own connection to the same database file, so the changes are seen by the service's
  // handle on its next read.
  void exec(const std::string& sql) {
    auto db = store::Database::open(env.dbPath());
    ASSERT_TRUE((*db)->exec(sql));
  }

  TempEnv env;
  GroupService svc;
};

using V = std::vector<std::string>;

TEST(GroupServiceNoStart, EveryOperationNeedsTheHandle) {
  TempEnv env;
  GroupService svc;
  EXPECT_EQ(svc.ListGroups().error().message, "database not initialized");
  EXPECT_EQ(svc.CreateGroup({}).error().message, "database not initialized");
  EXPECT_EQ(svc.UpdateGroup("x", {}).error().message, "database not initialized");
  EXPECT_EQ(svc.DeleteGroup("x").error().message, "database not initialized");
  EXPECT_EQ(svc.MoveGroup("x", "up").error().message, "database not initialized");
}

TEST_F(GroupServiceTest, NewGroupsGoToTheTop) {
  // The first group in an empty table gets 0, and each later create takes one less than the
  // current smallest. Newer groups therefore list first: A 0, then B -1, then C -2.
  EXPECT_EQ(svc.nextSortOrderForCreate(), 0);
  auto a = svc.CreateGroup({.name = "A", .filterConfig = {V{"t1"}}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->serverCount, 0);
  // 36 is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(a->createdAt, a->updatedAt);
  create("B");
  create("C");
  EXPECT_EQ(order(), (V{"C:-2", "B:-1", "A:0"}));
  auto db = store::Database::open(env.dbPath());
  auto st = (*db)->prepare("SELECT server_count, filter_config FROM views WHERE id = ?");
  st->bind(1, std::string_view(a->id));
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->columnInt(0), 0);
  // A tag vector is stored as a JSON object holding a "tags" array.
  EXPECT_EQ(st->columnText(1), "{\"tags\":[\"t1\"]}");
}

TEST_F(GroupServiceTest, EqualSortOrdersListByCreationInstant) {
  // Rows 1 and 2 share sort order 5, so the tie is broken by instant, not by text. As text,
  // "09:30+00:00" sorts before "10:00+01:00", but the second is 09:00Z and so lists first. Row 3
  // has the lower sort order, so it lists first despite its later date.
  exec("INSERT INTO views (id, name, sort_order, created_at) VALUES "
       "('1', 'at0900Z', 5, '2025-01-14 10:00:00+01:00'), ('2', 'at0930Z', 5, '2025-01-14 09:30:00+00:00'),"
       "('3', 'first', 4, '2026-01-01')");
  EXPECT_EQ(order(), (V{"first:4", "at0900Z:5", "at0930Z:5"}));
}

TEST_F(GroupServiceTest, FilterConfigReadForms) {
  // An empty string, JSON null tags and SQL NULL all read back as a present but empty tag list
  // (checked below), not as an absent one.
  exec("INSERT INTO views (id, name, sort_order, filter_config) VALUES ('1', 'empty', 1, ''), "
       "('2', 'null', 2, '{\"tags\":null}'), ('3', 'missing', 3, NULL)");
  auto list = svc.ListGroups();
  ASSERT_TRUE(list) << list.error().message;
  for (const auto& g : *list) EXPECT_EQ(g.filterConfig.tags, std::optional<V>(V{})) << g.name;
  // A single unparseable row makes the whole listing fail, with a message that mentions parse.
  exec("INSERT INTO views (id, name, sort_order, filter_config) VALUES ('4', 'broken', 4, 'not json')");
  auto broken = svc.ListGroups();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("parse"), std::string::npos) << broken.error().message;
  // Nothing was changed by the failed read.
  exec("DELETE FROM views WHERE id = '4'");
  EXPECT_EQ(svc.ListGroups()->size(), 3u);
}

TEST_F(GroupServiceTest, UpdateKeepsPlaceCountAndCreatedAt) {
  std::string a = create("A");
  create("B");
  // Changes the count outside the service to prove that UpdateGroup keeps the stored value rather
  // than resetting it.
  exec("UPDATE views SET server_count = 7 WHERE name = 'A'");
  auto before = svc.ListGroups();
  // The sleep lets the update's updatedAt be strictly later than the value read before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Only the name is given. The description is cleared to "" and tags become absent, which
  // serialise as "tags":null. Sort order, server count and createdAt are kept.
  auto u = svc.UpdateGroup(a, {.name = "A2"});
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->serverCount, 7);
  EXPECT_EQ(u->sortOrder, 0);
  EXPECT_EQ(u->description, "");
  EXPECT_FALSE(u->filterConfig.tags.has_value());
  EXPECT_EQ(nlohmann::json(*u)["filter_config"].dump(), "{\"tags\":null}");
  EXPECT_EQ(order(), (V{"B:-1", "A2:0"}));
  auto after = svc.ListGroups();
  EXPECT_EQ((*after)[1].createdAt, (*before)[1].createdAt);
  EXPECT_GT((*after)[1].updatedAt.unixNanos, (*before)[1].updatedAt.unixNanos);
  EXPECT_EQ((*after)[1].serverCount, 7);
  // An unknown id fails with "record not found" and inserts nothing: the count stays at 2.
  EXPECT_EQ(svc.UpdateGroup("nope", {.name = "x"}).error().message, "record not found");
  EXPECT_EQ(svc.ListGroups()->size(), 2u);
}

TEST_F(GroupServiceTest, MoveRules) {
  std::string a = create("A"), b = create("B"), c = create("C");
  struct Step {
    std::string id, direction;
    V want;             // list after the call
    std::string error;  // expected error, or empty
  };
  // The list starts as C:-2, B:-1, A:0, and moving B up swaps its sort order with C's. A move at
  // either edge returns the list unchanged without error. Only the exact lower-case words "up" and
  // "down" are accepted. An unknown id is not an error and returns the current list.
  const Step steps[] = {
      {b, "up", {"B:-2", "C:-1", "A:0"}, ""},
      {b, "up", {"B:-2", "C:-1", "A:0"}, ""},  // already first: unchanged, no error
      {a, "down", {"B:-2", "C:-1", "A:0"}, ""},  // already last
      {b, "Up", {}, "invalid direction: Up"},
      {b, "left", {}, "invalid direction: left"},
      {b, "", {}, "invalid direction: "},
      {"no-such-id", "up", {"B:-2", "C:-1", "A:0"}, ""},
      {"no-such-id", "sideways", {"B:-2", "C:-1", "A:0"}, ""},  // not found comes first
      {a, "up", {"B:-2", "A:-1", "C:0"}, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.direction + " " + s.id);
    auto before = svc.ListGroups();
    auto r = svc.MoveGroup(s.id, s.direction);
    // When a call fails, no row's updatedAt may change; rows are compared position by position
    // against the earlier listing.
    if (!s.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, s.error);
      auto now = svc.ListGroups();
      ASSERT_TRUE(now);
      for (std::size_t i = 0; i < now->size(); ++i) EXPECT_EQ((*now)[i].updatedAt, (*before)[i].updatedAt);
      continue;
    }
    // MoveGroup returns the full reordered list, and it must match a fresh ListGroups.
    EXPECT_EQ(order(r), s.want);
    EXPECT_EQ(order(), s.want);
  }
}

TEST_F(GroupServiceTest, MoveAcrossGapsAndUnchangedRowsStayUntouched) {
  std::string a = create("A"), b = create("B"), c = create("C");
  // Deleting an id that is already gone still succeeds. Removing B leaves a gap at -1.
  ASSERT_TRUE(svc.DeleteGroup(b));
  ASSERT_TRUE(svc.DeleteGroup(b));
  EXPECT_EQ(order(), (V{"C:-2", "A:0"}));
  auto before = svc.ListGroups();
  EXPECT_EQ(order(svc.MoveGroup(c, "up")), (V{"C:-2", "A:0"}));
  // A move that changes nothing leaves C's updatedAt untouched.
  EXPECT_EQ(svc.ListGroups()->at(0).updatedAt, before->at(0).updatedAt);
  // Moving across the gap swaps values instead of stepping by one: A takes -2 and C takes 0.
  EXPECT_EQ(order(svc.MoveGroup(c, "down")), (V{"A:-2", "C:0"}));
}

TEST_F(GroupServiceTest, NeighbourTieBreaksOnSmallestID) {
  // The sort orders are m 5, y 5, z 3 and b 3. The neighbour above m is the next smaller sort
  // order (3), not a row equal to m's.
  exec("INSERT INTO views (id, name, sort_order) VALUES ('m', 'M', 5), ('z', 'Z', 3), ('b', 'B', 3), "
       "('y', 'Y', 5)");
  // M moves up past the group with sort order 3 whose id is smallest ("b");
  // Y, sharing M's sort order, is never the neighbour.
  auto r = svc.MoveGroup("m", "up");
  ASSERT_TRUE(r);
  auto list = svc.ListGroups();
  std::map<std::string, std::int64_t> sort;
  for (auto& g : *list) sort[g.id] = g.sortOrder;
  EXPECT_EQ(sort["m"], 3);
  EXPECT_EQ(sort["b"], 5);
  EXPECT_EQ(sort["z"], 3);
  EXPECT_EQ(sort["y"], 5);
}

TEST_F(GroupServiceTest, FailedSaveRollsBackTheWholeMove) {
  std::string a = create("A"), b = create("B");
  // The trigger aborts any update that writes the name 'A'. That is the second row saved by this
  // move.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON views WHEN NEW.name = 'A' "
       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto before = svc.ListGroups();
  // B (moving) is saved first, then A fails: both must stay as they were.
  auto r = svc.MoveGroup(b, "down");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused by trigger");
  auto after = svc.ListGroups();
  ASSERT_TRUE(after);
  // B is still at -1 with an unchanged updatedAt, so B's already-written change was undone along
  // with A's.
  EXPECT_EQ(order(after), (V{"B:-1", "A:0"}));
  EXPECT_EQ((*after)[0].updatedAt, (*before)[0].updatedAt);
  // The handle is usable afterwards: the transaction really ended.
  exec("DROP TRIGGER refuse");
  // The same move succeeds once the trigger is gone, so the failed move left no transaction open.
  EXPECT_EQ(order(svc.MoveGroup(b, "down")), (V{"A:-1", "B:0"}));
}

TEST_F(GroupServiceTest, BoundOnTheBridge) {
  shell::MethodRegistry r;
  svc.bind(r);
  ASSERT_FALSE(r.takeBindError());
  // Calls are named "main.GroupService.<method>" and take a JSON array of positional arguments.
  // Results come back as JSON with snake_case keys.
  auto created = r.callRaw(std::nullopt, "main.GroupService.CreateGroup",
                           R"([{"name":"G","description":"d","filter_config":{"tags":["t"]}}])");
  ASSERT_TRUE(created.ok) << created.body;
  auto g = nlohmann::json::parse(created.body);
  for (const char* key : {"id", "name", "description", "filter_config", "server_count", "sort_order", "created_at",
                          "updated_at"})
    EXPECT_TRUE(g.contains(key)) << key;
  auto moved = r.callRaw(std::nullopt, "main.GroupService.MoveGroup", "[" + g["id"].dump() + ",\"down\"]");
  ASSERT_TRUE(moved.ok);
  // Moving the only group is an edge move, so it returns the one-element list.
  EXPECT_EQ(nlohmann::json::parse(moved.body).size(), 1u);
  auto bad = r.callRaw(std::nullopt, "main.GroupService.MoveGroup", "[" + g["id"].dump() + ",\"DOWN\"]");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["message"], "invalid direction: DOWN");
  auto del = r.callRaw(std::nullopt, "main.GroupService.DeleteGroup", "[" + g["id"].dump() + "]");
  // A successful DeleteGroup answers with a JSON null body.
  EXPECT_EQ(del.body, "null");
  EXPECT_EQ(r.callRaw(std::nullopt, "main.GroupService.ListGroups", "[]").body, "[]");
}

}  // namespace
}  // namespace corvelle::inventory
