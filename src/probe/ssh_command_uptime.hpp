#pragma once
// Uptime text as "uptime -p" prints it ("up 3 days, 4 hours").
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

struct UptimeInfo {
  std::string uptime = "Unknown";
  ProbeCommand command;
  std::optional<Error> error;
};

UptimeInfo probeUptime(ssh::CommandRunner& runner);
std::string normalizeUptimeOutput(std::string_view output);

}  // namespace corvelle::probe
