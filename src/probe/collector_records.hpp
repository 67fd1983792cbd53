#pragma once
// Records filled by the service, updates, workload and SELinux collectors and
// by the system update, with the JSON forms the UI receives. The shared shape
// every collector hands back (`Collected<T>`) lives here too, so the snapshot
// assembly can consume all collectors the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

// What every collector of this family returns:
//  - `value`: its result, or its fallback values when `error` is set
//    ("Unknown", 0, no list) — the caller stores it either way;
//  - `commands`: every runner result in the order the commands ran (the
//    snapshot turns each into a ProbeCommand; a collector that ran nothing
//    hands back none);
//  - `error`: the collector's error, absent on success.
template <class T>
struct Collected {
  T value{};
  std::vector<ssh::CommandResult> commands;
  std::optional<Error> error;
};

// ---- pending package updates ----

struct UpdatesSummary {
  std::int64_t total = 0;
  std::int64_t security = 0;  // apt only; 0 for dnf and pacman
  bool rebootRequired = false;  // apt systems only
  bool operator==(const UpdatesSummary&) const = default;
};

struct Update {
  std::string package;
  std::string currentVersion;  // empty when the manager does not show it
  std::string availableVersion;
  std::string type;  // "security" or "normal"
  bool isKernel = false;
  bool operator==(const Update&) const = default;
};

// ---- workloads ----

struct Container {
  std::string id;
  std::string name;
  std::string image;
  std::string status;
  std::string ports;
  bool operator==(const Container&) const = default;
};

struct VirtualMachine {
  std::string name;
  std::string state;  // "running", "paused" or "shut off"
  std::int64_t vcpus = 0;
  std::string memory;
  bool autostart = false;  // never read from the server
  bool operator==(const VirtualMachine&) const = default;
};

struct Website {
  std::string name;
  std::string webServer;  // "nginx" or "apache"
  bool operator==(const Website&) const = default;
};

// ---- SELinux ----

struct SELinuxStatus {
  bool enabled = false;
  std::string mode = "unknown";
  std::vector<std::string> recentBlocks;  // never absent: [] when none were read
  bool operator==(const SELinuxStatus&) const = default;
};

// ---- system update ----

struct SystemUpdateStatus {
  std::string serverId;
  std::string state;  // "queued", "running", "completed", "failed"; "idle" only in answers
  bool inProgress = false;
  std::string message;
  std::string command;
  std::string startedAt;
  std::string updatedAt;
  std::string finishedAt;
  std::string lastOutput;
  bool operator==(const SystemUpdateStatus&) const = default;
};

// ---- JSON ----
// Readers are lenient: a missing key or a null keeps the default, so records
// written by older builds or hand-made test fixtures still load.

namespace detail {
template <class T>
inline void readIf(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace detail

inline void to_json(nlohmann::json& j, const UpdatesSummary& v) {
  j = nlohmann::json{{"total", v.total}, {"security", v.security}, {"rebootRequired", v.rebootRequired}};
}
inline void from_json(const nlohmann::json& j, UpdatesSummary& v) {
  detail::readIf(j, "total", v.total);
  detail::readIf(j, "security", v.security);
  detail::readIf(j, "rebootRequired", v.rebootRequired);
}

inline void to_json(nlohmann::json& j, const Update& v) {
  j = nlohmann::json{{"package", v.package},
                     {"currentVersion", v.currentVersion},
                     {"availableVersion", v.availableVersion},
                     {"type", v.type},
                     {"isKernel", v.isKernel}};
}
inline void from_json(const nlohmann::json& j, Update& v) {
  detail::readIf(j, "package", v.package);
  detail::readIf(j, "currentVersion", v.currentVersion);
  detail::readIf(j, "availableVersion", v.availableVersion);
  detail::readIf(j, "type", v.type);
  detail::readIf(j, "isKernel", v.isKernel);
}

inline void to_json(nlohmann::json& j, const Container& v) {
  j = nlohmann::json{
      {"id", v.id}, {"name", v.name}, {"image", v.image}, {"status", v.status}, {"ports", v.ports}};
}
inline void from_json(const nlohmann::json& j, Container& v) {
  detail::readIf(j, "id", v.id);
  detail::readIf(j, "name", v.name);
  detail::readIf(j, "image", v.image);
  detail::readIf(j, "status", v.status);
  detail::readIf(j, "ports", v.ports);
}

inline void to_json(nlohmann::json& j, const VirtualMachine& v) {
  j = nlohmann::json{{"name", v.name},
                     {"state", v.state},
                     {"vcpus", v.vcpus},
                     {"memory", v.memory},
                     {"autostart", v.autostart}};
}
inline void from_json(const nlohmann::json& j, VirtualMachine& v) {
  detail::readIf(j, "name", v.name);
  detail::readIf(j, "state", v.state);
  detail::readIf(j, "vcpus", v.vcpus);
  detail::readIf(j, "memory", v.memory);
  detail::readIf(j, "autostart", v.autostart);
}

inline void to_json(nlohmann::json& j, const Website& v) {
  j = nlohmann::json{{"name", v.name}, {"webServer", v.webServer}};
}
inline void from_json(const nlohmann::json& j, Website& v) {
  detail::readIf(j, "name", v.name);
  detail::readIf(j, "webServer", v.webServer);
}

inline void to_json(nlohmann::json& j, const SELinuxStatus& v) {
  j = nlohmann::json{{"enabled", v.enabled}, {"mode", v.mode}, {"recentBlocks", v.recentBlocks}};
}
inline void from_json(const nlohmann::json& j, SELinuxStatus& v) {
  detail::readIf(j, "enabled", v.enabled);
  detail::readIf(j, "mode", v.mode);
  detail::readIf(j, "recentBlocks", v.recentBlocks);
}

inline void to_json(nlohmann::json& j, const SystemUpdateStatus& v) {
  j = nlohmann::json{{"serverId", v.serverId},     {"state", v.state},         {"inProgress", v.inProgress},
                     {"message", v.message},       {"command", v.command},     {"startedAt", v.startedAt},
                     {"updatedAt", v.updatedAt},   {"finishedAt", v.finishedAt}, {"lastOutput", v.lastOutput}};
}
inline void from_json(const nlohmann::json& j, SystemUpdateStatus& v) {
  detail::readIf(j, "serverId", v.serverId);
  detail::readIf(j, "state", v.state);
  detail::readIf(j, "inProgress", v.inProgress);
  detail::readIf(j, "message", v.message);
  detail::readIf(j, "command", v.command);
  detail::readIf(j, "startedAt", v.startedAt);
  detail::readIf(j, "updatedAt", v.updatedAt);
  detail::readIf(j, "finishedAt", v.finishedAt);
  detail::readIf(j, "lastOutput", v.lastOutput);
}

}  // namespace corvelle::probe

// The update list travels as the second element of ProbeUpdates' answer,
// where "no list" must read null. nlohmann-json has no std::optional support
// of its own; this covers exactly that type.
namespace nlohmann {
template <>
struct adl_serializer<std::optional<std::vector<corvelle::probe::Update>>> {
  static void to_json(json& j, const std::optional<std::vector<corvelle::probe::Update>>& v) {
    if (v) j = *v;
    else j = nullptr;
  }
  static void from_json(const json& j, std::optional<std::vector<corvelle::probe::Update>>& v) {
    if (j.is_null()) v.reset();
    else v = j.get<std::vector<corvelle::probe::Update>>();
  }
};
}  // namespace nlohmann
