#pragma once
// The backend service through which the UI probes servers: the whole fleet
// with at most six at a time, or one server on request, each finished probe
// announced as "probe:update". It also carries the on-demand single-server
// operations, which share the same slot pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "probe/collector_records.hpp"
#include "probe/probe_slots.hpp"
#include "probe/server_operations.hpp"
#include "probe/snapshot.hpp"
#include "shell/service.hpp"
#include "store/database.hpp"

namespace corvelle::probe {

inline constexpr const char* kProbeUpdateEvent = "probe:update";
inline constexpr int kProbeSlotCount = 6;

// The pending-updates list as the bridge answers it: null when there is no
// list, an array otherwise.
struct UpdateList {
  std::optional<std::vector<Update>> items;
  bool operator==(const UpdateList&) const = default;
};
void to_json(nlohmann::json& j, const UpdateList& l);

class ProbeService : public shell::Service {
 public:
  ProbeService();
  ~ProbeService() override;

  std::string qualifiedName() const override { return "main.ProbeService"; }
  void bind(shell::MethodRegistry& registry) override;
  Status startup() override;
  Status shutdown() override;

  // Every saved connection, in name order; one event per finished probe.
  Result<std::vector<ServerSnapshot>> ProbeConnections();
  Result<ServerSnapshot> ProbeConnection(std::uint64_t id);

  // Delegated to the single-server operations.
  Result<std::pair<UpdatesSummary, UpdateList>> ProbeUpdates(std::uint64_t id);
  Result<SELinuxStatus> ProbeSELinux(std::uint64_t id);
  Result<std::string> RunSystemUpdate(std::uint64_t id);
  Result<std::string> RunDnfUpdate(std::uint64_t id);
  Result<SystemUpdateStatus> GetSystemUpdateStatus(std::uint64_t id);

  void acquireProbeSlot() { slots_.acquire(); }
  void releaseProbeSlot() { slots_.release(); }

 private:
  Result<store::Connection> loadConnection(std::uint64_t id);
  Result<std::vector<store::Connection>> loadConnections();
  ServerSnapshot probeInSlot(const store::Connection& connection);

  std::shared_mutex dbMu_;  // guards the handle pointer against a concurrent shutdown
  std::unique_ptr<store::Database> db_;
  ProbeSlots slots_{kProbeSlotCount};
  ServerOperations operations_;
};

// Registers "probe:update" and "system-update:status" with their data types.
void registerProbeEvents();

}  // namespace corvelle::probe
