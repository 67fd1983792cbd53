/*
 * Tests TagService alongside a ConnectionService on the same temporary database. It covers tag
 * create, list, update and delete with unique names, and pruning of connections.tag_ids entries
 * that no longer name a tag. storedTagIDs reads the raw column over its own connection, to see
 * exactly what pruning wrote. Pruning goes connection by connection, and earlier writes stay when
 * a later one fails. pruneConnectionTags reports both a count and an error, while the
 * bridge-facing PruneConnectionTags turns a failure into a plain error.
 */
#include "inventory/tag_service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../store/temp_env.hpp"
#include "inventory/connection_service.hpp"
#include "inventory/group_service.hpp"
#include "shell/registry.hpp"

namespace corvelle::inventory {
namespace {

using corvelle::testing::TempEnv;

class TagServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conns.startup());
    ASSERT_TRUE(tags.startup());
  }
  void TearDown() override {
    EXPECT_TRUE(tags.shutdown());
    EXPECT_TRUE(conns.shutdown());
  }
  std::string storedTagIDs(std::uint64_t id) {
    auto db = store::Database::open(env.dbPath());
    auto st = (*db)->prepare("SELECT tag_ids FROM connections WHERE id = ?");
    st->bind(1, static_cast<std::int64_t>(id));
    return st->step().value_or(false) ? st->columnText(0) : "<none>";
  }
  TempEnv env;
  ConnectionService conns;
  TagService tags;
};

TEST(TagServiceNoStart, EveryOperationNeedsTheHandle) {
  TempEnv env;
  TagService svc;
  EXPECT_EQ(svc.ListTags().error().message, "database not initialized");
  EXPECT_EQ(svc.CreateTag({}).error().message, "database not initialized");
  EXPECT_EQ(svc.UpdateTag("x", {}).error().message, "database not initialized");
  EXPECT_EQ(svc.DeleteTag("x").error().message, "database not initialized");
  EXPECT_EQ(svc.PruneConnectionTags().error().message, "database not initialized");
}

TEST_F(TagServiceTest, CreateListUpdateDelete) {
  auto a = tags.CreateTag({"prod", "#ff0000"});
  ASSERT_TRUE(a) << a.error().message;
  // The pattern requires a version-4 UUID in lower-case hex.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->id;
  ASSERT_TRUE(tags.CreateTag({"Prod", ""}));  // names differing in case are distinct
  ASSERT_TRUE(tags.CreateTag({" db ", "blue"}));
  auto list = tags.ListTags();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& t : *list) names.push_back(t.name);
  // Names are stored untrimmed and listed in byte order: a leading space sorts before upper case,
  // and upper case before lower case.
  EXPECT_EQ(names, (std::vector<std::string>{" db ", "Prod", "prod"}));

  // Empty fields overwrite the stored ones rather than keeping the old name and colour.
  auto u = tags.UpdateTag(a->id, {"", ""});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, a->id);
  EXPECT_EQ(nlohmann::json(*u), (nlohmann::json{{"id", a->id}, {"name", ""}, {"color", ""}}));
  EXPECT_EQ(tags.UpdateTag("no-such-id", {"x", "y"}).error().message, "record not found");
  ASSERT_TRUE(tags.DeleteTag(a->id));
  // Deleting an id that is already gone still succeeds.
  ASSERT_TRUE(tags.DeleteTag(a->id));
  EXPECT_EQ(tags.ListTags()->size(), 2u);
}

TEST_F(TagServiceTest, UniqueNames) {
  ASSERT_TRUE(tags.CreateTag({"web", "red"}));
  auto dup = tags.CreateTag({"web", "blue"});
  ASSERT_FALSE(dup);
  // The database's unique-constraint message is passed through unchanged, and the original row
  // keeps its colour.
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: tags.name");
  auto list = tags.ListTags();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].color, "red");

  auto other = tags.CreateTag({"db", "green"});
  ASSERT_TRUE(other);
  auto clash = tags.UpdateTag(other->id, {"web", "x"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "UNIQUE constraint failed: tags.name");
}

TEST_F(TagServiceTest, PruneCountsAndWritesOnlyShortenedRows) {
  EXPECT_EQ(tags.PruneConnectionTags(), 0);  // no connections at all
  auto a1 = tags.CreateTag({"a1", ""});
  auto b2 = tags.CreateTag({"b2", ""});
  auto gone = tags.CreateTag({"gone", ""});
  ASSERT_TRUE(a1 && b2 && gone);
  GroupService groups;
  ASSERT_TRUE(groups.startup());
  ASSERT_TRUE(groups.CreateGroup({.name = "g", .filterConfig = {std::vector<std::string>{gone->id}}}));

  using V = std::vector<std::string>;
  // "x9" has never been a tag, and a1 appears twice.
  auto mixed = conns.CreateConnection({.name = "mixed", .tagIDs = V{a1->id, "x9", b2->id, a1->id}});
  auto onlyGone = conns.CreateConnection({.name = "only", .tagIDs = V{gone->id}});
  auto lostOne = conns.CreateConnection({.name = "lost", .tagIDs = V{gone->id, b2->id}});
  auto clean = conns.CreateConnection({.name = "clean", .tagIDs = V{b2->id}});
  auto none = conns.CreateConnection({.name = "none"});
  ASSERT_TRUE(mixed && onlyGone && lostOne && clean && none);
  auto before = *conns.ListConnections();
  auto updatedAt = [&](std::uint64_t id) { return conns.GetConnection(id)->updatedAt; };
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Only "x9" dangles at this point. "gone" still exists, so onlyGone and lostOne are left alone.
  EXPECT_EQ(tags.PruneConnectionTags(), 1);  // only x9 dangles so far
  // The surviving ids keep their order and their duplicates. The rewrite bumps updatedAt but keeps
  // createdAt.
  EXPECT_EQ(storedTagIDs(mixed->id), "[\"" + a1->id + "\",\"" + b2->id + "\",\"" + a1->id + "\"]");
  EXPECT_GT(updatedAt(mixed->id).unixNanos, mixed->updatedAt.unixNanos);
  EXPECT_EQ(conns.GetConnection(mixed->id)->createdAt, mixed->createdAt);

  ASSERT_TRUE(tags.DeleteTag(gone->id));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Deleting a tag does not clean connections by itself; this prune drops "gone" from the two
  // connections that held it.
  EXPECT_EQ(tags.PruneConnectionTags(), 2);
  // A list emptied by pruning is stored as "[]".
  EXPECT_EQ(storedTagIDs(onlyGone->id), "[]");
  EXPECT_EQ(storedTagIDs(lostOne->id), "[\"" + b2->id + "\"]");
  EXPECT_GT(updatedAt(onlyGone->id).unixNanos, onlyGone->updatedAt.unixNanos);
  EXPECT_GT(updatedAt(lostOne->id).unixNanos, lostOne->updatedAt.unixNanos);
  // Connections with nothing to drop are not rewritten, so their updatedAt is unchanged.
  for (auto* untouched : {&*clean, &*none}) EXPECT_EQ(updatedAt(untouched->id), untouched->updatedAt);
  EXPECT_EQ(tags.PruneConnectionTags(), 0);

  // Groups keep the deleted id until the user changes them.
  auto g = groups.ListGroups();
  ASSERT_TRUE(g);
  // Pruning touches only connections; the group's filter_config still holds the deleted id.
  EXPECT_EQ((*g)[0].filterConfig.tags, std::optional<V>(V{gone->id}));
  EXPECT_TRUE(groups.shutdown());
}

TEST_F(TagServiceTest, PruneKeepsEarlierWritesWhenALaterOneFails) {
  auto a = conns.CreateConnection({.name = "first", .tagIDs = std::vector<std::string>{"x"}});
  auto b = conns.CreateConnection({.name = "boom", .tagIDs = std::vector<std::string>{"y"}});
  auto c = conns.CreateConnection({.name = "third", .tagIDs = std::vector<std::string>{"z"}});
  ASSERT_TRUE(a && b && c);
  {
    auto db = store::Database::open(env.dbPath());
    ASSERT_TRUE((*db)->exec("CREATE TRIGGER fail_boom BEFORE UPDATE ON connections WHEN NEW.name = 'boom' "
                            "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
  }
  // None of "x", "y" or "z" is a tag, so all three rows need pruning. "first" is written, "boom"
  // is refused, and "third" is never reached.
  auto out = tags.pruneConnectionTags();
  EXPECT_EQ(out.count, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "refused by trigger");
  EXPECT_EQ(storedTagIDs(a->id), "[]");
  EXPECT_EQ(storedTagIDs(b->id), "[\"y\"]");
  EXPECT_EQ(storedTagIDs(c->id), "[\"z\"]");
  auto viaBridge = tags.PruneConnectionTags();
  ASSERT_FALSE(viaBridge);
  EXPECT_EQ(viaBridge.error().message, "refused by trigger");
}

TEST_F(TagServiceTest, PruneReadsEveryStoredForm) {
  auto keep = tags.CreateTag({"keep", ""});
  ASSERT_TRUE(keep);
  auto c = conns.CreateConnection({.name = "legacy"});
  ASSERT_TRUE(c);
  {
    auto db = store::Database::open(env.dbPath());
    auto st = (*db)->prepare("UPDATE connections SET tag_ids = ? WHERE id = ?");
    // An older text form: ids separated by ";" and "," with spaces. Prune parses it, drops
    // "old-id", and rewrites the column as a JSON array.
    std::string legacy = keep->id + "; old-id, " + keep->id;
    st->bind(1, std::string_view(legacy)).bind(2, static_cast<std::int64_t>(c->id));
    ASSERT_TRUE(st->run());
  }
  EXPECT_EQ(tags.PruneConnectionTags(), 1);
  EXPECT_EQ(storedTagIDs(c->id), "[\"" + keep->id + "\",\"" + keep->id + "\"]");
}

TEST_F(TagServiceTest, BoundOnTheBridge) {
  shell::MethodRegistry r;
  tags.bind(r);
  ASSERT_FALSE(r.takeBindError());
  auto created = r.callRaw(std::nullopt, "main.TagService.CreateTag", R"([{"name":"web","color":"#123"}])");
  ASSERT_TRUE(created.ok) << created.body;
  auto id = nlohmann::json::parse(created.body)["id"];
  EXPECT_TRUE(id.is_string());
  // Only the name is sent, so the colour comes back empty.
  auto upd = r.callRaw(std::nullopt, "main.TagService.UpdateTag", "[" + id.dump() + R"(,{"name":"www"}])");
  ASSERT_TRUE(upd.ok) << upd.body;
  EXPECT_EQ(nlohmann::json::parse(upd.body)["color"], "");
  auto prune = r.callRaw(std::nullopt, "main.TagService.PruneConnectionTags", "[]");
  ASSERT_TRUE(prune.ok);
  // The prune count is returned as a bare JSON number.
  EXPECT_EQ(prune.body, "0");
  auto del = r.callRaw(std::nullopt, "main.TagService.DeleteTag", "[" + id.dump() + "]");
  ASSERT_TRUE(del.ok);
  EXPECT_EQ(del.body, "null");
  auto list = r.callRaw(std::nullopt, "main.TagService.ListTags", "[]");
  EXPECT_EQ(list.body, "[]");
}

}  // namespace
}  // namespace corvelle::inventory
