#pragma once
// Running docker containers.
#include <optional>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kDockerContainersCommand =
    "docker ps --format '{{.ID}}|{{.Image}}|{{.Names}}|{{.Status}}|{{.Ports}}'";

// One command; on error no list. The snapshot keeps its containers only when
// `error` is absent.
Collected<std::optional<std::vector<Container>>> probeDockerContainers(ssh::CommandRunner& runner);
std::optional<std::vector<Container>> parseDockerContainers(std::string_view text);

}  // namespace corvelle::probe
