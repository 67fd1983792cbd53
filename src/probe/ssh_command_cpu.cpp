/*
 * Measures how busy the CPU is, as a percentage. `probeCPUUsage` runs top once and converts its
 * idle field. If that command fails or the field is not a number, it falls back to two /proc/stat
 * samples taken `pause` apart, takes the busy share of the ticks between them and clamps it to
 * 0..100. The returned command record is top's unless the fallback succeeds, in which case it is
 * the second /proc/stat run.
 */
#include "probe/ssh_command_cpu.hpp"

#include <cmath>
#include <thread>

#include "base/text.hpp"

namespace corvelle::probe {

namespace {

constexpr const char* kTopCommand = "LC_ALL=C top -bn1 | awk -F',' '/Cpu\\(s\\)/ {print $4}'";
// Prints only the first line starting with "cpu ", the aggregate of all CPUs.
constexpr const char* kProcStatCommand = "awk '/^cpu / {print; exit}' /proc/stat";

// Clamps before converting, so out-of-range or NaN values from hostile
// output never reach an undefined double-to-int conversion.
int clampPercent(double v) {
  // For example 42.9 becomes 42, and -3 or NaN become 0.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 100) return 100;
  return static_cast<int>(v);
}

// The number parser's complaint, naming the offending text.
std::string numberError(std::string_view s) {
  // For example "12x" and "-" report "invalid syntax", while an all-digit value too large for the
  // parser reports "value out of range". The text shown is cut to 64 bytes.
  bool digits = !s.empty();
  std::size_t i = (s.starts_with('-') || s.starts_with('+')) ? 1 : 0;
  if (i == s.size()) digits = false;
  for (; i < s.size() && digits; ++i) digits = s[i] >= '0' && s[i] <= '9';
  std::string shown(s.substr(0, 64));
  return text::format("parse int \"%s\": %s", shown.c_str(), digits ? "value out of range" : "invalid syntax");
}

}  // namespace

// For example "96.7%id" gives idle 96.7, then 100 - 96.7 + 0.5 = 3.8, which truncates to 3.
std::optional<int> parseTopIdleField(std::string_view output) {
  std::string_view s = text::trim(output);
  if (s.size() >= 3 && text::endsWith(s, "%id")) s.remove_suffix(3);
  s = text::trim(s);
  auto idle = text::parseDouble(s);
  if (!idle) return std::nullopt;
  // Integer part of (100 - idle + 0.5), i.e. truncation toward zero, then 0..100.
  return clampPercent(std::trunc(100.0 - *idle + 0.5));
}

Result<CPUStatTotals> parseCPUStatTotals(const std::vector<std::string_view>& fields) {
  // Idle is the fourth number after "cpu", and at least four numbers are needed. For example "cpu
  // 10 0 5 85" gives total 100 and idle 85.
  if (fields.empty() || fields[0] != "cpu") return fail("unexpected /proc/stat header");
  // Wrapping sums: a hostile counter can overflow, and the result is clamped anyway.
  std::uint64_t total = 0;
  std::int64_t idle = 0;
  std::size_t count = 0;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto v = text::parseInt(fields[i]);
    if (!v) return fail(numberError(fields[i]));
    total += static_cast<std::uint64_t>(*v);
    if (count == 3) idle = *v;
    ++count;
  }
  if (count < 4) return fail("not enough cpu fields");
  return CPUStatTotals{static_cast<std::int64_t>(total), idle};
}

CPUUsage probeCPUUsageFromProcStat(ssh::CommandRunner& runner, std::chrono::milliseconds pause) {
  CPUUsage out;
  auto [res1, err1] = runner.Run(kProcStatCommand);
  if (err1) {
    // On the first run's failure, the record and the error both come from that run and no pause is
    // taken.
    out.command = toProbeCommand(res1);
    out.error = err1;
    return out;
  }
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  auto [res2, err2] = runner.Run(kProcStatCommand);
  out.command = toProbeCommand(res2);
  if (err2) {
    out.error = err2;
    return out;
  }
  auto f1 = text::fields(res1.output);
  auto f2 = text::fields(res2.output);
  // Too few fields gives percent 0 with no error.
  if (f1.size() < 5 || f2.size() < 5) return out;
  auto t1 = parseCPUStatTotals(f1);
  if (!t1) {
    out.error = t1.error();
    return out;
  }
  auto t2 = parseCPUStatTotals(f2);
  if (!t2) {
    out.error = t2.error();
    return out;
  }
  // The subtractions go through unsigned values, so a counter that wrapped between the samples
  // still produces a difference without overflow.
  std::int64_t dTotal = static_cast<std::int64_t>(static_cast<std::uint64_t>(t2->total) -
                                                  static_cast<std::uint64_t>(t1->total));
  std::int64_t dIdle =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(t2->idle) - static_cast<std::uint64_t>(t1->idle));
  // A total that did not advance, or went back, gives 0 with no error.
  if (dTotal <= 0) return out;
  // For example, totals 1000 then 1100 and idle 850 then 930 give dTotal 100 and dIdle 80, so busy
  // is 20.
  double busy = (static_cast<double>(dTotal) - static_cast<double>(dIdle)) / static_cast<double>(dTotal) * 100.0;
  // Not clamped here by design, but kept inside int's range so the conversion is defined.
  if (std::isnan(busy)) busy = 0;
  if (busy > 1e9) busy = 1e9;
  if (busy < -1e9) busy = -1e9;
  out.percent = static_cast<int>(busy);
  return out;
}

CPUUsage probeCPUUsage(ssh::CommandRunner& runner, std::chrono::milliseconds pause) {
  auto [res, err] = runner.Run(kTopCommand);
  ProbeCommand topRecord = toProbeCommand(res);
  if (!err) {
    if (auto pct = parseTopIdleField(res.output)) return CPUUsage{*pct, topRecord, std::nullopt};
  }
  CPUUsage stat = probeCPUUsageFromProcStat(runner, pause);
  // When the fallback fails, top's record is kept and the fallback's record is dropped.
  if (stat.error) return CPUUsage{0, topRecord, stat.error};
  stat.percent = clampPercent(stat.percent);
  return stat;
}

}  // namespace corvelle::probe
