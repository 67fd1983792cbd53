#pragma once
// CPU busy percentage: top's idle share first, two /proc/stat samples otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

// Pause between the two /proc/stat samples.
inline constexpr std::chrono::milliseconds kProcStatPause{120};

struct CPUUsage {
  int percent = 0;
  ProbeCommand command;
  std::optional<Error> error;
};

CPUUsage probeCPUUsage(ssh::CommandRunner& runner, std::chrono::milliseconds pause = kProcStatPause);
// Busy share from two samples; not clamped (probeCPUUsage clamps it).
CPUUsage probeCPUUsageFromProcStat(ssh::CommandRunner& runner, std::chrono::milliseconds pause = kProcStatPause);

struct CPUStatTotals {
  std::int64_t total = 0;
  std::int64_t idle = 0;
};
// `fields` are the fields of the aggregate "cpu" line of /proc/stat.
Result<CPUStatTotals> parseCPUStatTotals(const std::vector<std::string_view>& fields);

// Busy percentage from top's idle field ("96.7%id"); nullopt when it is not a number.
std::optional<int> parseTopIdleField(std::string_view output);

}  // namespace corvelle::probe
