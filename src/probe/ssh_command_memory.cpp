/*
 * Reads `/proc/meminfo` remotely and reduces it to a used-memory percentage. `parseMemInfo` picks
 * out the total, plus either the available figure or the parts needed to estimate it.
 * `memoryPercent` then turns those two numbers into a clamped, rounded integer.
 */
#include "probe/ssh_command_memory.hpp"

#include <cmath>

#include "base/text.hpp"

namespace corvelle::probe {

MemInfo parseMemInfo(std::string_view output) {
  double total = 0, available = 0, memFree = 0, buffers = 0, cached = 0;
  for (std::string_view line : text::lines(output)) {
    auto f = text::fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    // Keys appear as "MemTotal:". The colon is dropped so the key compares to the plain name.
    if (key.ends_with(':')) key.remove_suffix(1);
    auto v = text::parseDouble(f[1]);
    if (!v) continue;
    if (key == "MemTotal") total = *v;
    else if (key == "MemAvailable") available = *v;
    else if (key == "MemFree") memFree = *v;
    else if (key == "Buffers") buffers = *v;
    else if (key == "Cached") cached = *v;
  }
  if (total == 0) return MemInfo{};
  // Without a MemAvailable line, available is estimated as free, plus buffers, plus cached.
  if (available == 0) available = memFree + buffers + cached;
  return MemInfo{total, available};
}

int memoryPercent(const MemInfo& info) {
  if (info.total == 0) return 0;
  // Adding 0.5 before truncation rounds to the nearest integer. For example, total 1000 and
  // available 245 gives 75.5 + 0.5 = 76.0, which becomes 76.
  double v = (info.total - info.available) / info.total * 100.0 + 0.5;
  // Clamped before converting: hostile values may be negative, huge or NaN.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 100) return 100;
  return static_cast<int>(v);
}

MemoryUsage probeMemoryUsage(ssh::CommandRunner& runner) {
  auto [res, err] = runner.Run("cat /proc/meminfo");
  MemoryUsage out;
  // The command record is kept whether or not the run failed.
  out.command = toProbeCommand(res);
  if (err) {
    out.error = err;
    return out;
  }
  out.percent = memoryPercent(parseMemInfo(res.output));
  return out;
}

}  // namespace corvelle::probe
