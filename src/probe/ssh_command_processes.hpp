#pragma once
// The busiest processes by CPU and by memory, from one ps listing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

struct ProcessUsage {
  std::int64_t pid = 0;
  std::string name;
  double cpu = 0;
  double memory = 0;
  bool operator==(const ProcessUsage&) const = default;
};
void to_json(nlohmann::json& j, const ProcessUsage& p);
void from_json(const nlohmann::json& j, ProcessUsage& p);

inline constexpr int kTopProcessLimit = 10;

struct TopProcesses {
  std::optional<std::vector<ProcessUsage>> byCPU;     // no lists when ps failed
  std::optional<std::vector<ProcessUsage>> byMemory;
  ProbeCommand command;
  std::optional<Error> error;
};

TopProcesses probeTopProcessUsage(ssh::CommandRunner& runner);
std::vector<ProcessUsage> parseProcessUsage(std::string_view output);

enum class ProcessKey { CPU, Memory };
// The `limit` largest entries by `key`, largest first; `list` is left as it is.
std::vector<ProcessUsage> topProcessesBy(const std::vector<ProcessUsage>& list, int limit, ProcessKey key);

}  // namespace corvelle::probe
