/*
 * Collects running and failed systemd service names from `systemctl list-units`, and the recent
 * journal of each failed unit. `parseServiceList` takes the unit column of each line, skipping the
 * state marker that can precede it and dropping the ".service" suffix. `probeFailedServiceLogs`
 * runs one quoted `journalctl` per name and maps each name to its trimmed output or an error text.
 */
#include "probe/ssh_command_services.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

namespace {
// The status markers `systemctl` can print ahead of a unit name. They are skipped so that the unit
// is read instead.
constexpr std::string_view kBlackCircle = "\u25CF";
constexpr std::string_view kWhiteCircle = "\u25CB";
constexpr std::string_view kServiceSuffix = ".service";
}  // namespace

std::optional<std::vector<std::string>> parseServiceList(std::string_view text) {
  std::optional<std::vector<std::string>> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto f = text::fields(line);
    std::size_t first = 0;
    if (!f.empty() && (f[0] == kBlackCircle || f[0] == kWhiteCircle)) first = 1;
    // A line holding only a marker has no unit and is skipped.
    if (first >= f.size()) continue;
    std::string_view unit = f[first];
    // Only the ".service" suffix is removed. Other unit names stay as they are.
    if (text::endsWith(unit, kServiceSuffix)) unit.remove_suffix(kServiceSuffix.size());
    if (!out) out.emplace();
    out->emplace_back(unit);
  }
  return out;
}

Collected<ServiceLists> probeServices(ssh::CommandRunner& runner) {
  Collected<ServiceLists> c;
  auto [running, runningErr] = runner.Run(kRunningServicesCommand);
  // Both commands run before either result is checked.
  auto [failed, failedErr] = runner.Run(kFailedServicesCommand);
  c.commands.push_back(running);
  c.commands.push_back(failed);
  if (runningErr && failedErr) {
    c.error = runningErr;
    return c;
  }
  // A failing running-list command may still have printed part of the list.
  c.value.running = parseServiceList(running.output);
  // The failed list is parsed only when its own command succeeded. Otherwise it stays nullopt.
  if (!failedErr) c.value.failed = parseServiceList(failed.output);
  return c;
}

std::string failedServiceLogCommand(std::string_view unit) {
  // Unit names come from the server; quoting keeps a crafted name one argument.
  return "journalctl -u " + text::shellQuote(unit) + " -n 20 --no-pager --no-hostname";
}

Collected<std::map<std::string, std::string>> probeFailedServiceLogs(
    ssh::CommandRunner& runner, const std::optional<std::vector<std::string>>& names) {
  Collected<std::map<std::string, std::string>> c;
  // A missing list runs no commands and returns an empty map.
  if (!names) return c;
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    auto [res, err] = runner.Run(failedServiceLogCommand(name));
    c.commands.push_back(res);
    if (err) {
      // Results are keyed by name, so a repeated name keeps only the last lookup's value.
      c.value[name] = "journalctl failed: " + err->message;
    } else {
      c.value[name] = std::string(text::trim(res.output));
    }
  }
  return c;
}

}  // namespace corvelle::probe
