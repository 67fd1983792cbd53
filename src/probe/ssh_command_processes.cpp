/*
 * Lists every process once with `ps` and picks the ten highest by CPU and by memory share.
 * `parseProcessUsage` keeps only rows whose pid, CPU and memory columns parse as numbers.
 * `topProcessesBy` ranks a copy of that list for each key, and the JSON helpers serialise single
 * entries.
 */
#include "probe/ssh_command_processes.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace corvelle::probe {

void to_json(nlohmann::json& j, const ProcessUsage& p) {
  j = nlohmann::json{{"pid", p.pid}, {"name", p.name}, {"cpu", p.cpu}, {"memory", p.memory}};
}

void from_json(const nlohmann::json& j, ProcessUsage& p) {
  // Resets every field first, so absent keys fall back to defaults.
  p = ProcessUsage{};
  p.pid = j.value("pid", std::int64_t{0});
  p.name = j.value("name", std::string());
  p.cpu = j.value("cpu", 0.0);
  p.memory = j.value("memory", 0.0);
}

std::vector<ProcessUsage> parseProcessUsage(std::string_view output) {
  std::vector<ProcessUsage> out;
  for (std::string_view raw : text::lines(output)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto f = text::fields(line);
    if (f.size() < 4) continue;
    // Skips a header row if one appears, even though the command asks `ps` for none.
    if (text::toLower(f[0]) == "pid") continue;
    auto pid = text::parseInt(f[0]);
    auto cpu = text::parseDouble(f[2]);
    auto mem = text::parseDouble(f[3]);
    // A row is dropped entirely if any of its three numeric columns fails to parse.
    if (!pid || !cpu || !mem) continue;
    out.push_back(ProcessUsage{*pid, std::string(f[1]), *cpu, *mem});
  }
  return out;
}

std::vector<ProcessUsage> topProcessesBy(const std::vector<ProcessUsage>& list, int limit, ProcessKey key) {
  if (limit <= 0 || list.empty()) return {};
  std::vector<ProcessUsage> copy = list;
  auto value = [key](const ProcessUsage& p) { return key == ProcessKey::CPU ? p.cpu : p.memory; };
  // For example, a limit of 10 over 3 processes gives 3 entries. Only the first `n` positions are
  // sorted, and equal values keep no particular order.
  std::size_t n = std::min(static_cast<std::size_t>(limit), copy.size());
  std::partial_sort(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(n), copy.end(),
                    [&](const ProcessUsage& a, const ProcessUsage& b) { return value(a) > value(b); });
  copy.resize(n);
  return copy;
}

TopProcesses probeTopProcessUsage(ssh::CommandRunner& runner) {
  // `LC_ALL=C` fixes the number format of the `%cpu` and `%mem` columns for the parser.
  auto [res, err] = runner.Run("LC_ALL=C ps -eo pid,comm,%cpu,%mem --no-headers");
  TopProcesses out;
  out.command = toProbeCommand(res);
  if (err) {
    out.error = err;
    return out;
  }
  // Both rankings come from this single parse, so they describe the same moment.
  auto all = parseProcessUsage(res.output);
  out.byCPU = topProcessesBy(all, kTopProcessLimit, ProcessKey::CPU);
  out.byMemory = topProcessesBy(all, kTopProcessLimit, ProcessKey::Memory);
  return out;
}

}  // namespace corvelle::probe
