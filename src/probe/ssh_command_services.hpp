#pragma once
// Running and failed systemd services, and the recent journal of each failed one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kRunningServicesCommand =
    "systemctl list-units --type=service --state=running --no-pager --no-legend";
inline constexpr const char* kFailedServicesCommand =
    "systemctl list-units --type=service --state=failed --no-pager --no-legend";

struct ServiceLists {
  std::optional<std::vector<std::string>> running;  // nullopt: no unit at all
  std::optional<std::vector<std::string>> failed;
};

// Always runs both systemctl commands; `commands` holds running, then failed.
// The error is set only when both failed (the running command's error).
Collected<ServiceLists> probeServices(ssh::CommandRunner& runner);

// Short unit names (".service" removed) in systemctl's order; nullopt when the
// text names no unit.
std::optional<std::vector<std::string>> parseServiceList(std::string_view text);

// The journal lookup for one unit; the name reaches the shell as one quoted word.
std::string failedServiceLogCommand(std::string_view unit);

// One journalctl per non-empty name, in order; a failing lookup stores
// "journalctl failed: <error>" as the value. Never sets `error`.
Collected<std::map<std::string, std::string>> probeFailedServiceLogs(
    ssh::CommandRunner& runner, const std::optional<std::vector<std::string>>& names);

}  // namespace corvelle::probe
