/*
 * Runs "uptime -p" over the runner and turns its output into one uptime line. probeUptime records
 * the command for the log and keeps "Unknown" when the run fails, while normalizeUptimeOutput
 * picks the answer out of any shell noise around it.
 */
#include "probe/ssh_command_uptime.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

std::string normalizeUptimeOutput(std::string_view output) {
  std::string_view s = text::trim(output);
  if (s.empty()) return "Unknown";
  // Login-shell noise may precede the answer, so the last "up ..." line wins.
  std::string_view found;
  bool have = false;
  for (std::string_view line : text::split(s, '\n')) {
    std::string_view t = text::trim(line);
    if (text::toLower(t).starts_with("up ")) {
      found = t;
      have = true;
    }
  }
  if (have) return std::string(found);
  // With no line starting "up ", the text from the last "up " anywhere is taken, e.g. "noise up 2
  // hours" gives "up 2 hours"; with no "up " at all, the whole trimmed text is returned.
  std::string lower = text::toLower(s);
  std::size_t pos = lower.rfind("up ");
  if (pos != std::string::npos) return std::string(text::trim(s.substr(pos)));
  return std::string(s);
}

UptimeInfo probeUptime(ssh::CommandRunner& runner) {
  auto [res, err] = runner.Run("uptime -p");
  UptimeInfo out;
  out.command = toProbeCommand(res);
  if (err) {
    out.error = err;
    return out;
  }
  out.uptime = normalizeUptimeOutput(res.output);
  return out;
}

}  // namespace corvelle::probe
