#pragma once
// Memory used percentage from /proc/meminfo.
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

struct MemoryUsage {
  int percent = 0;
  ProbeCommand command;
  std::optional<Error> error;
};

MemoryUsage probeMemoryUsage(ssh::CommandRunner& runner);

struct MemInfo {
  double total = 0;
  double available = 0;
};
// Never fails: unreadable content gives zeros.
MemInfo parseMemInfo(std::string_view output);

// Used percentage, rounded, 0..100; 0 when the total is 0.
int memoryPercent(const MemInfo& info);

}  // namespace corvelle::probe
