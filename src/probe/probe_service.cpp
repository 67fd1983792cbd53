/*
 * Exposes server probing and single-server operations to the UI through the method registry.
 * startup opens the connections table; each lookup then reads db_ under a shared lock, while
 * shutdown takes the handle out under an exclusive one. Fleet and single probes each run inside a
 * slot of slots_, the pool ServerOperations shares, and every finished snapshot is emitted as
 * kProbeUpdateEvent.
 */
#include "probe/probe_service.hpp"

#include <system_error>
#include <thread>

#include "shell/events.hpp"
#include "shell/registry.hpp"

namespace corvelle::probe {

namespace {
constexpr const char* kNotInitialized = "database not initialized";
}

// operations_ is declared after slots_, so the pool it receives already exists; its loader goes
// through loadConnection and so fails once shutdown has taken the handle.
ProbeService::ProbeService()
    : operations_(slots_, [this](std::uint64_t id) { return loadConnection(id); }) {}

ProbeService::~ProbeService() = default;

void ProbeService::bind(shell::MethodRegistry& r) {
  r.bind("main.ProbeService.ProbeConnections", this, &ProbeService::ProbeConnections);
  r.bind("main.ProbeService.ProbeConnection", this, &ProbeService::ProbeConnection);
  r.bind("main.ProbeService.ProbeUpdates", this, &ProbeService::ProbeUpdates);
  r.bind("main.ProbeService.ProbeSELinux", this, &ProbeService::ProbeSELinux);
  r.bind("main.ProbeService.RunSystemUpdate", this, &ProbeService::RunSystemUpdate);
  r.bind("main.ProbeService.RunDnfUpdate", this, &ProbeService::RunDnfUpdate);
  r.bind("main.ProbeService.GetSystemUpdateStatus", this, &ProbeService::GetSystemUpdateStatus);
}

Status ProbeService::startup() {
  auto db = store::openDefault({store::Table::Connections});
  if (!db) return std::unexpected(db.error());
  std::unique_lock lock(dbMu_);
  db_ = std::move(*db);
  return {};
}

Status ProbeService::shutdown() {
  // Running probes are not waited for; they only need the handle to start.
  std::unique_ptr<store::Database> db;
  {
    std::unique_lock lock(dbMu_);
    db = std::move(db_);
  }
  if (!db) return {};
  return db->close();
}

Result<store::Connection> ProbeService::loadConnection(std::uint64_t id) {
  // Shared locks let lookups run side by side; shutdown's exclusive lock waits for them, so the
  // handle never closes mid-query.
  std::shared_lock lock(dbMu_);
  if (!db_) return fail(kNotInitialized);
  return store::getConnection(*db_, id);
}

Result<std::vector<store::Connection>> ProbeService::loadConnections() {
  std::shared_lock lock(dbMu_);
  if (!db_) return fail(kNotInitialized);
  return store::listConnections(*db_);
}

ServerSnapshot ProbeService::probeInSlot(const store::Connection& connection) {
  // Connecting, every command and closing all happen inside the slot.
  ProbeSlots::Guard slot(slots_);
  // The snapshot itself records a failed connection, so the error is not needed.
  return probeConnectionSnapshot(connection).snapshot;
}

Result<std::vector<ServerSnapshot>> ProbeService::ProbeConnections() {
  auto connections = loadConnections();
  if (!connections) return std::unexpected(connections.error());

  // Sized up front so each thread writes only its own index without a lock; all threads are joined
  // before results is returned.
  std::vector<ServerSnapshot> results(connections->size());
  auto task = [this, &results](std::size_t i, store::Connection connection) {
    results[i] = probeInSlot(connection);
    // Emitted on the worker thread, so events arrive in order of completion, not list order.
    shell::bus().emit<ServerSnapshot>(kProbeUpdateEvent, results[i]);
  };

  std::vector<std::thread> tasks;
  tasks.reserve(connections->size());
  for (std::size_t i = 0; i < connections->size(); ++i) {
    try {
      // One thread per connection, each with its own copy of the connection; the slot pool, not
      // the thread count, caps concurrent probes at kProbeSlotCount.
      tasks.emplace_back(task, i, (*connections)[i]);
    } catch (const std::system_error&) {
      // Out of threads: this probe still runs, just on the calling task.
      task(i, (*connections)[i]);
    }
  }
  for (auto& t : tasks) t.join();
  return results;
}

Result<ServerSnapshot> ProbeService::ProbeConnection(std::uint64_t id) {
  auto connection = loadConnection(id);
  if (!connection) return std::unexpected(connection.error());
  ServerSnapshot snapshot = probeInSlot(*connection);
  shell::bus().emit<ServerSnapshot>(kProbeUpdateEvent, snapshot);
  return snapshot;
}

// Writes null when there is no list and a bare array otherwise, never a wrapping object.
void to_json(nlohmann::json& j, const UpdateList& l) {
  if (l.items) j = *l.items;
  else j = nullptr;
}

Result<std::pair<UpdatesSummary, UpdateList>> ProbeService::ProbeUpdates(std::uint64_t id) {
  auto r = operations_.ProbeUpdates(id);
  if (!r) return std::unexpected(r.error());
  // The list is moved into UpdateList so the bridge answer serializes it through the to_json
  // above.
  return std::pair<UpdatesSummary, UpdateList>{r->first, UpdateList{std::move(r->second)}};
}

Result<SELinuxStatus> ProbeService::ProbeSELinux(std::uint64_t id) { return operations_.ProbeSELinux(id); }

Result<std::string> ProbeService::RunSystemUpdate(std::uint64_t id) { return operations_.RunSystemUpdate(id); }

Result<std::string> ProbeService::RunDnfUpdate(std::uint64_t id) { return operations_.RunDnfUpdate(id); }

Result<SystemUpdateStatus> ProbeService::GetSystemUpdateStatus(std::uint64_t id) {
  return operations_.GetSystemUpdateStatus(id);
}

void registerProbeEvents() {
  shell::bus().registerEvent<ServerSnapshot>(kProbeUpdateEvent);
  shell::bus().registerEvent<SystemUpdateStatus>(kSystemUpdateStatusEvent);
}

}  // namespace corvelle::probe
