#pragma once
// Log records of one probe and the helpers every collector uses to turn a
// runner result into a log entry.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

// Longest command output kept in a log entry; collectors parse the full text.
inline constexpr std::size_t kProbeOutputCap = 2000;

// One command as the probe log shows it.
struct ProbeCommand {
  std::string command;
  std::int64_t duration = 0;  // milliseconds, truncated
  int exitCode = 0;
  std::string output;  // trimmed and capped; the JSON key is left out when empty
  bool operator==(const ProbeCommand&) const = default;
};

// The log of one probe; a snapshot carries exactly one.
struct ProbeLog {
  std::string id;
  std::string timestamp;
  std::string status;  // "success", "partial" or "failure"
  std::int64_t duration = 0;
  std::vector<ProbeCommand> commands;
  std::string summary;
  bool operator==(const ProbeLog&) const = default;
};

void to_json(nlohmann::json& j, const ProbeCommand& c);
void from_json(const nlohmann::json& j, ProbeCommand& c);
void to_json(nlohmann::json& j, const ProbeLog& l);
void from_json(const nlohmann::json& j, ProbeLog& l);

// Every collector calls this for each command it runs.
ProbeCommand toProbeCommand(const ssh::CommandResult& result);

// The log of a probe whose client could not be created or connected.
ProbeLog failedProbeLog(const std::string& message);

// Collector error texts joined into a probe log summary.
struct ProbeWarnings {
  std::vector<std::string> items;
  // Records "<prefix><error text>" when `err` is set; true when it did.
  bool add(std::string_view prefix, const std::optional<Error>& err);
  bool empty() const { return items.empty(); }
};

// Builds the log of a probe whose connection stood. `id` is the snapshot's id.
ProbeLog buildProbeLog(const std::string& id, std::vector<ProbeCommand> commands, const ProbeWarnings& warnings,
                       std::int64_t durationMs);

}  // namespace corvelle::probe
