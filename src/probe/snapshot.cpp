/*
 * Converts `ServerSnapshot` and `ChangeRecord` to and from JSON, and assembles a snapshot by
 * probing a server. `probeConnectionSnapshot` starts from `initialSnapshot`, creates and connects
 * an SSH client, then hands it to `collectSnapshot`. That function runs the collectors in a fixed
 * order, appends every command's record to one list, gathers warnings and derives the status. If
 * the client cannot be created or connected, the outcome keeps the initial snapshot with status
 * "offline" and a single failed probe log. Reading JSON first resets the target, so absent keys
 * end up at the struct defaults.
 */
#include "probe/snapshot.hpp"

#include <memory>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "probe/ssh_command_cpu.hpp"
#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_memory.hpp"
#include "probe/ssh_command_os_release.hpp"
#include "probe/ssh_command_selinux.hpp"
#include "probe/ssh_command_services.hpp"
#include "probe/ssh_command_updates.hpp"
#include "probe/ssh_command_uptime.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"

namespace corvelle::probe {

// ---- JSON ----

void to_json(nlohmann::json& j, const ChangeRecord& c) {
  j = nlohmann::json{
      {"type", c.type}, {"description", c.description}, {"severity", c.severity}, {"timestamp", c.timestamp}};
}

void from_json(const nlohmann::json& j, ChangeRecord& c) {
  // The reset means a key missing from `j` reads as an empty string rather than keeping the
  // target's previous value.
  c = ChangeRecord{};
  c.type = j.value("type", std::string());
  c.description = j.value("description", std::string());
  c.severity = j.value("severity", std::string());
  c.timestamp = j.value("timestamp", std::string());
}

namespace {

// nullopt becomes JSON null and an empty list becomes [], so readers can tell "no list" from
// "nothing found".
template <class T>
nlohmann::json listOrNull(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  return nlohmann::json(*v);
}

template <class T>
void readValue(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A missing key or an explicit null leaves `out` as it is; for example {"cpu": null} keeps cpu
  // at 0.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Null reads as "no list"; a missing key keeps the default.
template <class T>
void readOptionalList(const nlohmann::json& j, const char* key, std::optional<std::vector<T>>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  // Unlike `readValue`, null is meaningful here. "services": null gives nullopt, an absent key
  // keeps the default empty list, and [] gives an empty list.
  out = it->get<std::vector<T>>();
}

}  // namespace

void to_json(nlohmann::json& j, const ServerSnapshot& s) {
  j = nlohmann::json::object();
  j["id"] = s.id;
  j["hostname"] = s.hostname;
  j["ip"] = s.ip;
  j["port"] = s.port;
  j["username"] = s.username;
  // The JSON key is "forceIpv4" while the field is forceIPv4; `from_json` reads the same key.
  j["forceIpv4"] = s.forceIPv4;
  j["notes"] = s.notes;
  j["status"] = s.status;
  j["os"] = s.os;
  j["osType"] = s.osType;
  j["uptime"] = s.uptime;
  j["cpu"] = s.cpu;
  j["memory"] = s.memory;
  j["updates"] = s.updates;
  j["availableUpdates"] = s.availableUpdates;
  j["services"] = listOrNull(s.services);
  j["failedServices"] = s.failedServices;
  j["failedServiceNames"] = listOrNull(s.failedServiceNames);
  j["failedServiceLogs"] = s.failedServiceLogs;
  j["selinux"] = s.selinux;
  j["webServer"] = s.webServer;
  j["websites"] = listOrNull(s.websites);
  j["containers"] = listOrNull(s.containers);
  j["vms"] = s.vms;
  j["virtualMachines"] = listOrNull(s.virtualMachines);
  j["diskMounts"] = listOrNull(s.diskMounts);
  j["topCpuProcesses"] = listOrNull(s.topCpuProcesses);
  j["topMemoryProcesses"] = listOrNull(s.topMemoryProcesses);
  j["tagIds"] = s.tagIds;
  j["lastProbe"] = s.lastProbe;
  j["changes"] = s.changes;
  j["probeLogs"] = s.probeLogs;
}

void from_json(const nlohmann::json& j, ServerSnapshot& s) {
  // Without this reset, fields absent from `j` would keep whatever `s` held before.
  s = ServerSnapshot{};
  readValue(j, "id", s.id);
  readValue(j, "hostname", s.hostname);
  readValue(j, "ip", s.ip);
  readValue(j, "port", s.port);
  readValue(j, "username", s.username);
  readValue(j, "forceIpv4", s.forceIPv4);
  readValue(j, "notes", s.notes);
  readValue(j, "status", s.status);
  readValue(j, "os", s.os);
  readValue(j, "osType", s.osType);
  readValue(j, "uptime", s.uptime);
  readValue(j, "cpu", s.cpu);
  readValue(j, "memory", s.memory);
  readValue(j, "updates", s.updates);
  readValue(j, "availableUpdates", s.availableUpdates);
  readOptionalList(j, "services", s.services);
  readValue(j, "failedServices", s.failedServices);
  readOptionalList(j, "failedServiceNames", s.failedServiceNames);
  readValue(j, "failedServiceLogs", s.failedServiceLogs);
  readValue(j, "selinux", s.selinux);
  readValue(j, "webServer", s.webServer);
  readOptionalList(j, "websites", s.websites);
  readOptionalList(j, "containers", s.containers);
  readValue(j, "vms", s.vms);
  readOptionalList(j, "virtualMachines", s.virtualMachines);
  readOptionalList(j, "diskMounts", s.diskMounts);
  readOptionalList(j, "topCpuProcesses", s.topCpuProcesses);
  readOptionalList(j, "topMemoryProcesses", s.topMemoryProcesses);
  readValue(j, "tagIds", s.tagIds);
  readValue(j, "lastProbe", s.lastProbe);
  readValue(j, "changes", s.changes);
  readValue(j, "probeLogs", s.probeLogs);
}

// ---- assembly ----

ServerSnapshot initialSnapshot(const store::Connection& c) {
  ServerSnapshot s;
  // The numeric store id becomes a string. lastProbe marks the start of the probe, not its end.
  s.id = std::to_string(c.id);
  s.hostname = c.name;
  s.ip = c.host;
  s.port = c.port;
  s.username = c.username;
  s.forceIPv4 = c.forceIPv4;
  s.notes = c.notes;
  // A connection without a tag list leaves tagIds empty.
  if (c.tagIDs) s.tagIds = *c.tagIDs;
  s.lastProbe = formatRFC3339(nowLocal());
  return s;
}

ServerSnapshot offlineSnapshot(const store::Connection& connection, const Error& error) {
  ServerSnapshot s = initialSnapshot(connection);
  s.probeLogs = {failedProbeLog(error.message)};
  return s;
}

std::string chooseWebServer(const std::optional<std::vector<std::string>>& running, bool servicesFailed) {
  // When the service probe failed, the answer is "unknown" whatever names arrived. For example
  // ["nginx","apache2"] gives "both", and an absent list gives "none".
  if (servicesFailed) return "unknown";
  bool nginx = false, apache = false;
  if (running) {
    for (const auto& name : *running) {
      if (name == "nginx") nginx = true;
      if (name == "httpd" || name == "apache" || name == "apache2") apache = true;
    }
  }
  if (nginx && apache) return "both";
  if (nginx) return "nginx";
  if (apache) return "apache";
  return "none";
}

namespace {

void appendResults(std::vector<ProbeCommand>& out, const std::vector<ssh::CommandResult>& results) {
  for (const auto& r : results) out.push_back(toProbeCommand(r));
}

}  // namespace

// Every step appends its command records in run order. A step that fails still writes the values
// its collector returned, so later steps see them.
void collectSnapshot(ServerSnapshot& s, ssh::CommandRunner& runner, std::chrono::steady_clock::time_point connectedAt) {
  std::vector<ProbeCommand> commands;
  ProbeWarnings warnings;

  // 1. uptime
  {
    auto r = probeUptime(runner);
    commands.push_back(std::move(r.command));
    warnings.add("uptime: ", r.error);
    s.uptime = std::move(r.uptime);
  }
  // 2. operating system; its type picks the package manager of step 14
  {
    auto r = probeOSRelease(runner);
    for (auto& c : r.commands) commands.push_back(std::move(c));
    warnings.add("os release: ", r.error);
    s.os = std::move(r.name);
    s.osType = std::move(r.osType);
  }
  // 3. cpu
  {
    auto r = probeCPUUsage(runner);
    commands.push_back(std::move(r.command));
    warnings.add("cpu: ", r.error);
    s.cpu = r.percent;
  }
  // 4. memory
  {
    auto r = probeMemoryUsage(runner);
    commands.push_back(std::move(r.command));
    warnings.add("memory: ", r.error);
    s.memory = r.percent;
  }
  // 5. top processes
  {
    auto r = probeTopProcessUsage(runner);
    commands.push_back(std::move(r.command));
    warnings.add("top processes: ", r.error);
    s.topCpuProcesses = std::move(r.byCPU);
    s.topMemoryProcesses = std::move(r.byMemory);
  }
  // 6. disk mounts
  {
    auto r = probeDiskMounts(runner);
    commands.push_back(std::move(r.command));
    warnings.add("disk: ", r.error);
    s.diskMounts = std::move(r.mounts);
  }
  // 7. services, 8. failed-service journals, 9. web-server choice
  {
    auto r = probeServices(runner);
    appendResults(commands, r.commands);
    bool failed = warnings.add("services: ", r.error);
    s.services = r.value.running;
    s.failedServiceNames = r.value.failed;
    // With no list, the count is 0.
    s.failedServices = s.failedServiceNames ? static_cast<std::int64_t>(s.failedServiceNames->size()) : 0;

    // Journals are fetched only for the names found in step 7, which may be no list.
    auto logs = probeFailedServiceLogs(runner, s.failedServiceNames);
    appendResults(commands, logs.commands);
    s.failedServiceLogs = std::move(logs.value);

    // The value `warnings.add` returned for step 7 is what decides "unknown" here.
    s.webServer = chooseWebServer(s.services, failed);
  }
  // 10. websites; an error here is not a warning
  {
    // The website probe looks only at the server chosen in step 9.
    auto r = probeWebsites(runner, s.webServer);
    appendResults(commands, r.commands);
    s.websites = std::move(r.value);
  }
  // 11. containers: kept only without error, and never a warning
  {
    auto r = probeDockerContainers(runner);
    appendResults(commands, r.commands);
    // On error, containers keep the empty list from `initialSnapshot`.
    if (!r.error) s.containers = std::move(r.value);
  }
  // 12. SELinux mode
  {
    auto r = probeSELinuxMode(runner);
    appendResults(commands, r.commands);
    warnings.add("selinux: ", r.error);
    s.selinux = std::move(r.value);
  }
  // 13. virtual machines
  {
    auto r = probeVirtualMachines(runner);
    appendResults(commands, r.commands);
    warnings.add("vms: ", r.error);
    s.virtualMachines = std::move(r.value.list);
    s.vms = r.value.running;
  }
  // 14. pending-update counts; the list itself is fetched on demand
  {
    auto r = probeUpdatesSummary(runner, s.osType);
    for (std::size_t i = 0; i < r.commands.size(); ++i) {
      // The reboot check is logged only when it actually ran.
      if (i > 0 && r.commands[i].command.empty()) continue;
      commands.push_back(toProbeCommand(r.commands[i]));
    }
    warnings.add("updates: ", r.error);
    s.updates = r.value;
    // The update list itself comes from `ProbeUpdates`, so any list left from an earlier snapshot
    // is dropped.
    s.availableUpdates.clear();
  }

  // Measured from `connectedAt`, so the time spent connecting is not counted.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connectedAt);
  s.probeLogs = {buildProbeLog(s.id, std::move(commands), warnings, elapsed.count())};
  // Errors from steps 10 and 11 were never added as warnings, so they cannot turn the status to
  // "warning".
  s.status = warnings.empty() ? "online" : "warning";
}

SnapshotOutcome probeConnectionSnapshot(const store::Connection& connection) {
  ServerSnapshot s = initialSnapshot(connection);
  auto client = ssh::SSHClient::NewSSHClient(connection);
  if (!client) {
    s.probeLogs = {failedProbeLog(client.error().message)};
    // Status stays at its initial "offline".
    return {std::move(s), client.error()};
  }
  if (auto st = (*client)->Connect(); !st) {
    s.probeLogs = {failedProbeLog(st.error().message)};
    return {std::move(s), st.error()};
  }
  auto connectedAt = std::chrono::steady_clock::now();
  collectSnapshot(s, **client, connectedAt);
  (*client)->Close();
  return {std::move(s), std::nullopt};
}

}  // namespace corvelle::probe
