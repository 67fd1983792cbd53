#pragma once
// Mounted file systems from df, with or without its type column.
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

struct DiskMount {
  std::string path;
  std::string device;
  std::string type;  // empty when df cannot print types
  std::string size;
  std::string used;
  std::string available;
  std::int64_t usage = 0;  // percent; 0 when df's column is not a number
  bool operator==(const DiskMount&) const = default;
};
void to_json(nlohmann::json& j, const DiskMount& d);
void from_json(const nlohmann::json& j, DiskMount& d);

struct DiskMounts {
  std::optional<std::vector<DiskMount>> mounts;  // no list when df printed no row
  ProbeCommand command;
  std::optional<Error> error;
};

DiskMounts probeDiskMounts(ssh::CommandRunner& runner);
std::optional<std::vector<DiskMount>> parseDiskOutput(std::string_view output);

}  // namespace corvelle::probe
