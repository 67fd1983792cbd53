/*
 * Serves the saved SSH connections from the service's own database handle. Start-up opens the file
 * with the connections table and records its path; shutdown closes it. Each operation first takes
 * a shared reference through DbHolder::get and fails with kNotInitialized when nothing is open.
 * Reads go to store functions, while create, update and delete build their SQL here and bind every
 * column from the Connection record. OpenSSHTerminal reads a record through GetConnection and
 * hands the ssh arguments built from it to the terminal launcher.
 */
#include "inventory/connection_service.hpp"

#include "base/text.hpp"
#include "inventory/ssh_terminal.hpp"
#include "shell/registry.hpp"

namespace corvelle::inventory {

using store::Connection;
using store::ConnectionInput;

void ConnectionService::bind(shell::MethodRegistry& r) {
  r.bind("main.ConnectionService.ListConnections", this, &ConnectionService::ListConnections);
  r.bind("main.ConnectionService.GetConnection", this, &ConnectionService::GetConnection);
  r.bind("main.ConnectionService.CreateConnection", this, &ConnectionService::CreateConnection);
  r.bind("main.ConnectionService.UpdateConnection", this, &ConnectionService::UpdateConnection);
  r.bind("main.ConnectionService.DeleteConnection", this, &ConnectionService::DeleteConnection);
  r.bind("main.ConnectionService.ListSSHKeys", this, &ConnectionService::ListSSHKeys);
  r.bind("main.ConnectionService.OpenSSHTerminal", this, &ConnectionService::OpenSSHTerminal);
}

Status ConnectionService::startup() {
  std::string path;
  // A failed open returns before dbPath_ is touched. The path is written under pathMu_ because
  // dbPath reads it under the same lock.
  if (auto s = db_.open({store::Table::Connections}, &path); !s) return s;
  std::lock_guard lock(pathMu_);
  dbPath_ = path;
  return {};
}

Status ConnectionService::shutdown() { return db_.close(); }

std::string ConnectionService::dbPath() const {
  std::lock_guard lock(pathMu_);
  return dbPath_;
}

Result<std::vector<Connection>> ConnectionService::ListConnections() {
  // Holding this shared_ptr keeps the database object alive for the whole call, even if shutdown
  // clears the holder meanwhile.
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  return store::listConnections(*db);
}

Result<Connection> ConnectionService::GetConnection(std::uint64_t id) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  return store::getConnection(*db, id);
}

namespace {

// Copies every user-editable field. The id and both timestamps are left for the caller, which is
// how UpdateConnection keeps the stored createdAt.
void copyInput(Connection& c, ConnectionInput&& in) {
  c.name = std::move(in.name);
  c.host = std::move(in.host);
  c.port = in.port;
  c.username = std::move(in.username);
  c.forceIPv4 = in.forceIPv4;
  c.useTLS = in.useTLS;
  c.notes = std::move(in.notes);
  c.tagIDs = std::move(in.tagIDs);
}

}  // namespace

Result<Connection> ConnectionService::CreateConnection(ConnectionInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  Connection c;
  copyInput(c, std::move(input));
  // Both times are the same instant, and one formatted string is bound to both columns.
  c.createdAt = c.updatedAt = nowLocal();
  auto st = db->prepare(
      "INSERT INTO connections (name, host, port, username, force_ipv4, use_tls, notes, tag_ids, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return std::unexpected(st.error());
  std::string created = store::formatStoredTime(c.createdAt);
  // The booleans are bound as the integers 0 or 1, and the tag ids as their encoded text.
  st->bind(1, std::string_view(c.name))
      .bind(2, std::string_view(c.host))
      .bind(3, c.port)
      .bind(4, std::string_view(c.username))
      .bind(5, std::int64_t{c.forceIPv4})
      .bind(6, std::int64_t{c.useTLS})
      .bind(7, std::string_view(c.notes))
      .bind(8, std::string_view(store::encodeTagIDs(c.tagIDs)))
      .bind(9, std::string_view(created))
      .bind(10, std::string_view(created));
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  // Still under the statement's lock, so this is our row's id.
  c.id = static_cast<std::uint64_t>(db->lastInsertRowId());
  return c;
}

Result<Connection> ConnectionService::UpdateConnection(std::uint64_t id, ConnectionInput input) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  // Reading the row first means a missing id fails with getConnection's error, and the id and
  // createdAt come from the stored record.
  auto current = store::getConnection(*db, id);
  if (!current) return std::unexpected(current.error());
  Connection c = std::move(*current);
  copyInput(c, std::move(input));
  c.updatedAt = nowLocal();
  auto st = db->prepare(
      "UPDATE connections SET name = ?, host = ?, port = ?, username = ?, force_ipv4 = ?, use_tls = ?, notes = ?, "
      "tag_ids = ?, created_at = ?, updated_at = ? WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(c.name))
      .bind(2, std::string_view(c.host))
      .bind(3, c.port)
      .bind(4, std::string_view(c.username))
      .bind(5, std::int64_t{c.forceIPv4})
      .bind(6, std::int64_t{c.useTLS})
      .bind(7, std::string_view(c.notes))
      .bind(8, std::string_view(store::encodeTagIDs(c.tagIDs)))
      .bind(9, std::string_view(store::formatStoredTime(c.createdAt)))
      .bind(10, std::string_view(store::formatStoredTime(c.updatedAt)))
      .bind(11, static_cast<std::int64_t>(c.id));
  if (auto s = st->run(); !s) return std::unexpected(s.error());
  return c;
}

Result<void> ConnectionService::DeleteConnection(std::uint64_t id) {
  auto db = db_.get();
  if (!db) return fail(kNotInitialized);
  // An id above INT64_MAX cannot be an SQLite row id, which is a signed 64-bit integer, so nothing
  // could match. The call succeeds without querying.
  if (id > static_cast<std::uint64_t>(INT64_MAX)) return {};
  auto st = db->prepare("DELETE FROM connections WHERE id = ?");
  if (!st) return std::unexpected(st.error());
  st->bind(1, static_cast<std::int64_t>(id));
  // No row count is checked, so deleting an absent id reports whatever run() returns.
  return st->run();
}

Result<std::vector<std::string>> ConnectionService::ListSSHKeys() { return listSSHKeys(); }

Result<void> ConnectionService::OpenSSHTerminal(std::uint64_t id) {
  auto c = GetConnection(id);
  if (!c) return std::unexpected(c.error());
  // A host that is empty or only white space, as trim defines it, is rejected before any terminal
  // is opened.
  if (text::trim(c->host).empty()) return fail("connection host is required");
  return openSSHTerminal(buildSSHArgs(*c));
}

}  // namespace corvelle::inventory
