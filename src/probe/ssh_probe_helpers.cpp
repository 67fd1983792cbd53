/*
 * Converts SSH command results into probe log entries and maps those records to and from JSON.
 * toProbeCommand shapes the record of each command, ProbeWarnings gathers collector errors, and
 * buildProbeLog or failedProbeLog turns them into the single log of a probe, whose status follows
 * from whether any warning was recorded.
 */
#include "probe/ssh_probe_helpers.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace corvelle::probe {

void to_json(nlohmann::json& j, const ProbeCommand& c) {
  j = nlohmann::json{{"command", c.command}, {"duration", c.duration}, {"exitCode", c.exitCode}};
  if (!c.output.empty()) j["output"] = c.output;
}

void from_json(const nlohmann::json& j, ProbeCommand& c) {
  // Resetting first means a key missing from the JSON leaves that field at its default rather than
  // an earlier value.
  c = ProbeCommand{};
  c.command = j.value("command", std::string());
  c.duration = j.value("duration", std::int64_t{0});
  c.exitCode = j.value("exitCode", 0);
  c.output = j.value("output", std::string());
}

void to_json(nlohmann::json& j, const ProbeLog& l) {
  j = nlohmann::json{{"id", l.id},         {"timestamp", l.timestamp}, {"status", l.status},
                     {"duration", l.duration}, {"commands", l.commands},   {"summary", l.summary}};
}

void from_json(const nlohmann::json& j, ProbeLog& l) {
  l = ProbeLog{};
  l.id = j.value("id", std::string());
  l.timestamp = j.value("timestamp", std::string());
  l.status = j.value("status", std::string());
  l.duration = j.value("duration", std::int64_t{0});
  // A missing key or a non-array value leaves the command list empty.
  if (auto it = j.find("commands"); it != j.end() && it->is_array()) l.commands = it->get<std::vector<ProbeCommand>>();
  l.summary = j.value("summary", std::string());
}

ProbeCommand toProbeCommand(const ssh::CommandResult& result) {
  ProbeCommand c;
  c.command = result.command;
  c.exitCode = result.exitCode;
  // Milliseconds are truncated, e.g. 1.9 ms is recorded as 1.
  c.duration = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration).count();
  std::string_view out = text::trim(result.output);
  // Trimmed output longer than 2000 bytes keeps its first 2000 bytes plus "...", 2003 bytes in
  // all.
  if (out.size() > kProbeOutputCap) {
    // A byte cut, as documented; it may split a UTF-8 sequence, which the
    // JSON writer then replaces rather than rejecting the whole snapshot.
    c.output.assign(out.substr(0, kProbeOutputCap));
    c.output += "...";
  } else {
    c.output.assign(out);
  }
  return c;
}

ProbeLog failedProbeLog(const std::string& message) {
  Timestamp now = nowLocal();
  ProbeLog log;
  // The id carries the current Unix seconds, so two failures in the same second share an id.
  log.id = text::format("probe-failed-%lld", static_cast<long long>(now.unixSeconds()));
  log.timestamp = formatRFC3339(now);
  log.status = "failure";
  log.duration = 0;
  log.summary = message;
  return log;
}

bool ProbeWarnings::add(std::string_view prefix, const std::optional<Error>& err) {
  if (!err) return false;
  items.push_back(std::string(prefix) + err->message);
  return true;
}

ProbeLog buildProbeLog(const std::string& id, std::vector<ProbeCommand> commands, const ProbeWarnings& warnings,
                       std::int64_t durationMs) {
  Timestamp now = nowLocal();
  ProbeLog log;
  // E.g. snapshot id "abc" at Unix time 1700000000 gives "probe-abc-1700000000".
  log.id = text::format("probe-%s-%lld", id.c_str(), static_cast<long long>(now.unixSeconds()));
  log.timestamp = formatRFC3339(now);
  // Any recorded warning makes the probe partial, with all warnings joined by "; " into the
  // summary.
  if (!warnings.empty()) {
    log.status = "partial";
    log.summary = "Probe completed with warnings: " + text::join(warnings.items, "; ");
  } else {
    log.status = "success";
    log.summary = "All checks completed successfully";
  }
  log.duration = durationMs;
  log.commands = std::move(commands);
  return log;
}

}  // namespace corvelle::probe
