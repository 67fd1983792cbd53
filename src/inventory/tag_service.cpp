/*
 * Keeps tags as rows of the tags table and removes ids of deleted tags from the tag lists stored
 * on connections. Each method gets the connection from db_ and fails with kNotInitialized when
 * startup has not opened it. pruneConnectionTags reads the existing tag ids, then every
 * connection's list, and rewrites only the lists that lost an entry, inside one transaction;
 * PruneConnectionTags reduces that outcome to a count or an error.
 */
#include "inventory/tag_service.hpp"

#include <uuid/uuid.h>

#include <unordered_set>

#include "shell/registry.hpp"

namespace corvelle::inventory {

using store::Tag;
using store::TagInput;

// A random UUID in its 36-character lower-case text form; the buffer holds those characters and
// the terminating NUL.
std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

void TagService::bind(shell::MethodRegistry& r) {
  r.bind("main.TagService.ListTags", this, &TagService::ListTags);
  r.bind("main.TagService.CreateTag", this, &TagService::CreateTag);
  r.bind("main.TagService.UpdateTag", this, &TagService::UpdateTag);
  r.bind("main.TagService.DeleteTag", this, &TagService::DeleteTag);
  r.bind("main.TagService.PruneConnectionTags", this, &TagService::PruneConnectionTags);
}

Status TagService::startup() { return db_.open({store::Table::Tags}); }

Status TagService::shutdown() { return db_.close(); }

// step() gives an error, false at the end, or true for a row; rows come back ordered by name.
Result<std::vector<Tag>> TagService::ListTags() {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  auto st = db->prepare("SELECT id, name, color FROM tags ORDER BY name");
  if (!st) return std::unexpected(st.error());
  std::vector<Tag> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back({st->columnText(0), st->columnText(1), st->columnText(2)});
  }
  return out;
}

Result<Tag> TagService::CreateTag(TagInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  Tag t{newUUID(), std::move(input.name), std::move(input.color)};
  auto st = db->prepare("INSERT INTO tags (id, name, color) VALUES (?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(t.id)).bind(2, std::string_view(t.name)).bind(3, std::string_view(t.color));
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return t;
}

// The lookup comes first so a missing id fails with kNotFound before the UPDATE runs.
Result<Tag> TagService::UpdateTag(std::string id, TagInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  {
    auto st = db->prepare("SELECT id FROM tags WHERE id = ? ORDER BY id LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, std::string_view(id));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(store::kNotFound);
  }
  Tag t{std::move(id), std::move(input.name), std::move(input.color)};
  auto st = db->prepare("UPDATE tags SET name = ?, color = ? WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(t.name)).bind(2, std::string_view(t.color)).bind(3, std::string_view(t.id));
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return t;
}

// No existence check here, unlike UpdateTag: the result is whatever running the DELETE returns.
Result<void> TagService::DeleteTag(std::string id) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  auto st = db->prepare("DELETE FROM tags WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(id));
  return st->run();
}

// Any error hides the count, even when rows written before it stay written; pruneConnectionTags
// keeps both.
Result<std::int64_t> TagService::PruneConnectionTags() {
  auto out = pruneConnectionTags();
  if (out.error) return std::unexpected(*out.error);
  return out.count;
}

TagService::PruneOutcome TagService::pruneConnectionTags() {
  auto db = db_.get();
  if (!db) return {0, Error(kNotInitialized)};
  // Reads and writes in one immediate transaction: a tag created and attached
  // to a connection while pruning runs cannot be mistaken for a dangling one.
  auto tx = db->begin();
  if (!tx) return {0, tx.error()};
  std::unordered_set<std::string> existing;
  {
    auto st = db->prepare("SELECT id FROM tags");
    if (!st) return {0, st.error()};
    while (true) {
      auto row = st->step();
      if (!row) return {0, row.error()};
      if (!*row) break;
      existing.insert(st->columnText(0));
    }
  }
  struct Pending {
    std::int64_t id;
    std::vector<std::string> kept;
  };
  std::vector<Pending> shortened;
  {
    auto st = db->prepare("SELECT id, tag_ids FROM connections");
    if (!st) return {0, st.error()};
    while (true) {
      auto row = st->step();
      if (!row) return {0, row.error()};
      if (!*row) break;
      auto ids = store::readTagIDs(*st, 1);
      if (!ids) return {0, ids.error()};
      // Null or empty lists have nothing to prune. Example: tag_ids [a, b, c] with only a and c
      // existing keep [a, c]; 2 < 3 queues the row, while a list whose ids all exist is left
      // untouched.
      if (!*ids || (*ids)->empty()) continue;
      std::vector<std::string> kept;
      for (auto& id : **ids)
        if (existing.count(id)) kept.push_back(id);
      if (kept.size() < (*ids)->size()) shortened.push_back({st->columnInt(0), std::move(kept)});
    }
  }
  PruneOutcome out;
  // Each queued row is rewritten with a fresh updated_at; the first failed write stops the loop,
  // yet the transaction is still committed, so earlier rewrites persist.
  for (const auto& p : shortened) {
    auto st = db->prepare("UPDATE connections SET tag_ids = ?, updated_at = ? WHERE id = ?");
    Status s = st ? st->bind(1, std::string_view(store::encodeTagIDs(p.kept)))
                        .bind(2, std::string_view(store::formatStoredTime(nowLocal())))
                        .bind(3, p.id)
                        .run()
                  : Status(std::unexpected(st.error()));
    if (!s) {
      out.error = s.error();
      break;
    }
    ++out.count;
  }
  // When commit fails, an earlier write error is reported in preference to the commit error.
  if (auto s = tx->commit(); !s) {
    // Nothing of this pass reached the file.
    return {0, out.error ? *out.error : s.error()};
  }
  return out;
}

}  // namespace corvelle::inventory
