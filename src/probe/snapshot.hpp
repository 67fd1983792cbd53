#pragma once
// Everything one probe learns about one server, and the function that
// connects, runs every collector in a fixed order and assembles it.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "probe/collector_records.hpp"
#include "probe/ssh_command_disk.hpp"
#include "probe/ssh_command_processes.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"
#include "store/records.hpp"

namespace corvelle::probe {

// Part of the snapshot's shape for the UI; no probe creates one.
struct ChangeRecord {
  std::string type;
  std::string description;
  std::string severity;
  std::string timestamp;
  bool operator==(const ChangeRecord&) const = default;
};
void to_json(nlohmann::json& j, const ChangeRecord& c);
void from_json(const nlohmann::json& j, ChangeRecord& c);

// Lists that a collector may hand back as "no list" are optional: nullopt is
// written as JSON null, an empty list as [].
struct ServerSnapshot {
  std::string id;
  std::string hostname;
  std::string ip;
  std::int64_t port = 0;
  std::string username;
  bool forceIPv4 = false;
  std::string notes;
  std::string status = "offline";
  std::string os;
  std::string osType = "debian";
  std::string uptime = "Unknown";
  int cpu = 0;
  int memory = 0;
  UpdatesSummary updates;
  std::vector<Update> availableUpdates;
  std::optional<std::vector<std::string>> services = std::vector<std::string>{};
  std::int64_t failedServices = 0;
  std::optional<std::vector<std::string>> failedServiceNames;  // null until a collector says otherwise
  std::map<std::string, std::string> failedServiceLogs;
  SELinuxStatus selinux;
  std::string webServer = "unknown";
  std::optional<std::vector<Website>> websites = std::vector<Website>{};
  std::optional<std::vector<Container>> containers = std::vector<Container>{};
  std::int64_t vms = 0;
  std::optional<std::vector<VirtualMachine>> virtualMachines = std::vector<VirtualMachine>{};
  std::optional<std::vector<DiskMount>> diskMounts = std::vector<DiskMount>{};
  std::optional<std::vector<ProcessUsage>> topCpuProcesses = std::vector<ProcessUsage>{};
  std::optional<std::vector<ProcessUsage>> topMemoryProcesses = std::vector<ProcessUsage>{};
  std::vector<std::string> tagIds;
  std::string lastProbe;
  std::vector<ChangeRecord> changes;
  std::vector<ProbeLog> probeLogs;
  bool operator==(const ServerSnapshot&) const = default;
};
void to_json(nlohmann::json& j, const ServerSnapshot& s);
void from_json(const nlohmann::json& j, ServerSnapshot& s);

// The snapshot before connecting: the connection's own fields as stored,
// the probe's start time, every other field at its initial value.
ServerSnapshot initialSnapshot(const store::Connection& connection);

// The snapshot of a probe whose client could not be created or connected.
ServerSnapshot offlineSnapshot(const store::Connection& connection, const Error& error);

// Runs the fourteen collector steps in order over `runner`, fills `snapshot`
// and sets its status and its one probe log. `connectedAt` is when the SSH
// connection stood (the log's duration counts from there).
void collectSnapshot(ServerSnapshot& snapshot, ssh::CommandRunner& runner,
                     std::chrono::steady_clock::time_point connectedAt);

// The web server to look at, from the running service names of step 7.
std::string chooseWebServer(const std::optional<std::vector<std::string>>& running, bool servicesFailed);

struct SnapshotOutcome {
  ServerSnapshot snapshot;     // always complete
  std::optional<Error> error;  // set only when creating or connecting the client failed
};

// Connects with a fresh client, collects, closes.
SnapshotOutcome probeConnectionSnapshot(const store::Connection& connection);

}  // namespace corvelle::probe
