/*
 * Manages groups, which are stored as rows of the views table and ordered by sort_order and then
 * by creation instant. readGroupRow decodes the fixed column list kGroupColumns. queryOneGroup and
 * listGroups run their selects through it, and saveGroup writes a whole row back with a fresh
 * updated_at. A new group goes in front of all others by taking a sort order one below the current
 * minimum. MoveGroup swaps sort orders with the nearest neighbour inside a transaction and then
 * returns the full list. Each operation works on a shared reference from DbHolder and fails when
 * none is open.
 */
#include "inventory/group_service.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "shell/registry.hpp"

namespace corvelle::inventory {

using store::Group;
using store::GroupInput;

namespace {

// The column order fixes both the indexes 0 to 7 that readGroupRow reads and the placeholder order
// of the insert in CreateGroup.
constexpr const char* kGroupColumns =
    "id, name, description, filter_config, server_count, sort_order, created_at, updated_at";

// A decode error in filter_config or in either time fails the whole row, so no partly filled group
// is returned.
Result<Group> readGroupRow(const store::Statement& st) {
  Group g;
  g.id = st.columnText(0);
  g.name = st.columnText(1);
  g.description = st.columnText(2);
  auto cfg = store::readFilterConfig(st, 3);
  if (!cfg) return std::unexpected(cfg.error());
  g.filterConfig = std::move(*cfg);
  g.serverCount = st.columnInt(4);
  g.sortOrder = st.columnInt(5);
  auto created = store::readTime(st, 6);
  if (!created) return std::unexpected(created.error());
  g.createdAt = *created;
  auto updated = store::readTime(st, 7);
  if (!updated) return std::unexpected(updated.error());
  g.updatedAt = *updated;
  return g;
}

// One group selected by `sql` with its single bound parameters; nullopt when none.
template <class... Binds>
Result<std::optional<Group>> queryOneGroup(store::Database& db, const std::string& sql, Binds... binds) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  int i = 1;
  (st->bind(i++, binds), ...);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // No matching row is an empty optional, not an error; each caller decides what absence means.
  if (!*row) return std::optional<Group>{};
  auto g = readGroupRow(*st);
  if (!g) return std::unexpected(g.error());
  return std::optional<Group>(std::move(*g));
}

// Writes every column of the row; updated_at becomes now.
Status saveGroup(store::Database& db, Group& g) {
  // The new time is also set on the caller's object, so a returned group shows what was saved.
  g.updatedAt = nowLocal();
  auto st = db.prepare(
      "UPDATE views SET name = ?, description = ?, filter_config = ?, server_count = ?, sort_order = ?, "
      "created_at = ?, updated_at = ? WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(g.name))
      .bind(2, std::string_view(g.description))
      .bind(3, std::string_view(store::encodeFilterConfig(g.filterConfig)))
      .bind(4, g.serverCount)
      .bind(5, g.sortOrder)
      .bind(6, std::string_view(store::formatStoredTime(g.createdAt)))
      .bind(7, std::string_view(store::formatStoredTime(g.updatedAt)))
      .bind(8, std::string_view(g.id));
  return st->run();
}

Result<std::vector<Group>> listGroups(store::Database& db) {
  // The SQL sorts by the stored text; the in-memory sort below settles the order by instant.
  auto st = db.prepare(std::string("SELECT ") + kGroupColumns + " FROM views ORDER BY sort_order, created_at");
  if (!st) return std::unexpected(st.error());
  std::vector<Group> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto g = readGroupRow(*st);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  // Stored times compare as text only within one zone offset; order equal
  // sort orders by the instant itself.
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    // Groups with equal sort order and equal instants keep the query's order because the sort is
    // stable.
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.createdAt.unixNanos < b.createdAt.unixNanos;
  });
  return out;
}

}  // namespace

void GroupService::bind(shell::MethodRegistry& r) {
  r.bind("main.GroupService.ListGroups", this, &GroupService::ListGroups);
  r.bind("main.GroupService.CreateGroup", this, &GroupService::CreateGroup);
  r.bind("main.GroupService.UpdateGroup", this, &GroupService::UpdateGroup);
  r.bind("main.GroupService.DeleteGroup", this, &GroupService::DeleteGroup);
  r.bind("main.GroupService.MoveGroup", this, &GroupService::MoveGroup);
}

Status GroupService::startup() { return db_.open({store::Table::Views}); }

Status GroupService::shutdown() { return db_.close(); }

Result<std::vector<Group>> GroupService::ListGroups() {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  return listGroups(*db);
}

// Example: with sort orders 0, 1, 2 the minimum is 0 and the new group gets -1, placing it first.
// An empty table gives 0.
Result<std::int64_t> GroupService::nextSortOrderForCreate() {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  auto st = db->prepare("SELECT count(*), min(sort_order) FROM views");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // The count is checked because min over no rows is NULL rather than a number.
  if (!*row || st->columnInt(0) == 0) return std::int64_t{0};
  return st->columnInt(1) - 1;
}

Result<Group> GroupService::CreateGroup(GroupInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  // nextSortOrderForCreate takes its own handle from db_ and reads the order before the insert is
  // prepared.
  auto order = nextSortOrderForCreate();
  if (!order) return std::unexpected(order.error());
  Group g;
  g.id = newUUID();
  g.name = std::move(input.name);
  g.description = std::move(input.description);
  g.filterConfig = std::move(input.filterConfig);
  // A new group starts with a server count of zero. UpdateGroup keeps the stored count because it
  // changes only the input fields.
  g.serverCount = 0;
  g.sortOrder = *order;
  g.createdAt = g.updatedAt = nowLocal();
  auto st = db->prepare(std::string("INSERT INTO views (") + kGroupColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  std::string created = store::formatStoredTime(g.createdAt);
  st->bind(1, std::string_view(g.id))
      .bind(2, std::string_view(g.name))
      .bind(3, std::string_view(g.description))
      .bind(4, std::string_view(store::encodeFilterConfig(g.filterConfig)))
      .bind(5, g.serverCount)
      .bind(6, g.sortOrder)
      .bind(7, std::string_view(created))
      .bind(8, std::string_view(created));
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return g;
}

Result<Group> GroupService::UpdateGroup(std::string id, GroupInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  auto found = queryOneGroup(*db, std::string("SELECT ") + kGroupColumns + " FROM views WHERE id = ? ORDER BY id LIMIT 1",
                             std::string_view(id));
  if (!found) return std::unexpected(found.error());
  // A missing id becomes store::kNotFound here, whereas DeleteGroup just runs its delete.
  if (!*found) return fail(store::kNotFound);
  // Only name, description and filter config change; the id, server count, sort order and
  // createdAt come from the stored row.
  Group g = std::move(**found);
  g.name = std::move(input.name);
  g.description = std::move(input.description);
  g.filterConfig = std::move(input.filterConfig);
  if (auto s = saveGroup(*db, g); !s) return std::unexpected(s.error());
  return g;
}

Result<void> GroupService::DeleteGroup(std::string id) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  auto st = db->prepare("DELETE FROM views WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(id));
  return st->run();
}

Result<std::vector<Group>> GroupService::MoveGroup(std::string id, std::string direction) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  {
    // tx lives until the end of this block, and every return inside it, including the
    // invalid-direction error, leaves the block without committing.
    auto tx = db->begin();
    if (!tx) return std::unexpected(tx.error());
    auto moving = queryOneGroup(*db, std::string("SELECT ") + kGroupColumns +
                                         " FROM views WHERE id = ? ORDER BY id LIMIT 1",
                                std::string_view(id));
    if (!moving) return std::unexpected(moving.error());
    // No such group: nothing to move; the transaction rolls back below.
    if (*moving) {
      // The direction is checked only once the group is found, so an unknown id with any direction
      // still returns the list.
      if (direction != "up" && direction != "down")
        return fail(text::format("invalid direction: %s", direction.c_str()));
      const char* sql = direction == "up"
                            ? "SELECT id, name, description, filter_config, server_count, sort_order, created_at, "
                              "updated_at FROM views WHERE sort_order < ? ORDER BY sort_order DESC, id ASC LIMIT 1"
                            : "SELECT id, name, description, filter_config, server_count, sort_order, created_at, "
                              "updated_at FROM views WHERE sort_order > ? ORDER BY sort_order ASC, id ASC LIMIT 1";
      // The neighbour is the nearest strictly smaller (up) or larger (down) sort order, with ties
      // broken by id. Example: with A=-1, B=0 and C=1, moving B up finds A, and the swap gives
      // B=-1 and A=0.
      auto neighbour = queryOneGroup(*db, sql, (*moving)->sortOrder);
      if (!neighbour) return std::unexpected(neighbour.error());
      // At the top or bottom there is no neighbour, so nothing is written and the unchanged list
      // comes back.
      if (*neighbour) {
        Group& a = **moving;
        Group& b = **neighbour;
        std::swap(a.sortOrder, b.sortOrder);
        if (auto s = saveGroup(*db, a); !s) return std::unexpected(s.error());
        if (auto s = saveGroup(*db, b); !s) return std::unexpected(s.error());
        // Commit happens only after both rows are saved, so if the second save fails, the first is
        // not committed either.
        if (auto s = tx->commit(); !s) return std::unexpected(s.error());
      }
    }
  }
  // The list is read after the transaction block closes, through the same handle, so it shows the
  // committed order.
  return listGroups(*db);
}

}  // namespace corvelle::inventory
