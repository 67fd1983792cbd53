// libFuzzer entry for the resource-metric parsers (CPU, memory, uptime, disk,
// processes): a hostile server's output must give values in their ranges,
// never a fault or undefined arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_runner.hpp"
#include "probe/ssh_command_cpu.hpp"
#include "probe/ssh_command_disk.hpp"
#include "probe/ssh_command_memory.hpp"
#include "probe/ssh_command_processes.hpp"
#include "probe/ssh_command_uptime.hpp"

// Runs every metric parser over the same bytes and aborts when any result leaves its documented
// range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelle;
  using namespace corvelle::probe;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The idle percentage, when one is found, must lie within 0..100.
  if (auto pct = parseTopIdleField(text); pct && (*pct < 0 || *pct > 100)) std::abort();
  (void)parseCPUStatTotals(text::fields(text));
  {
    // The runner answers each command the collector sends with the next NUL-separated piece of the
    // input.
    fuzz::SplitRunner runner(text);
    auto cpu = probeCPUUsage(runner, std::chrono::milliseconds(0));
    if (cpu.percent < 0 || cpu.percent > 100) std::abort();
  }

  int mem = memoryPercent(parseMemInfo(text));
  if (mem < 0 || mem > 100) std::abort();

  if (normalizeUptimeOutput(text).empty()) std::abort();

  auto mounts = parseDiskOutput(text);
  // An engaged mount list must not be empty.
  if (mounts && mounts->empty()) std::abort();

  auto procs = parseProcessUsage(text);
  // The top list can hold no more than the limit and no more than the parsed processes, and it
  // must be sorted by CPU, highest first.
  auto top = topProcessesBy(procs, kTopProcessLimit, ProcessKey::CPU);
  if (top.size() > static_cast<std::size_t>(kTopProcessLimit) || top.size() > procs.size()) std::abort();
  for (std::size_t i = 1; i < top.size(); ++i)
    if (top[i - 1].cpu < top[i].cpu) std::abort();
  return 0;
}
