/*
 * Reads mounted file systems from the remote `df` command and turns its POSIX-format table into
 * `DiskMount` rows, which `to_json`/`from_json` carry to and from JSON. `probeDiskMounts` first
 * tries `df` with `-T`, and runs it again without that flag only if the first command reports an
 * error. `parseDiskOutput` looks at the first non-empty line, the header, to decide whether a type
 * column is present, and then reads every later line by fixed column positions.
 */
#include "probe/ssh_command_disk.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

void to_json(nlohmann::json& j, const DiskMount& d) {
  j = nlohmann::json{{"path", d.path}, {"device", d.device},       {"type", d.type},  {"size", d.size},
                     {"used", d.used}, {"available", d.available}, {"usage", d.usage}};
}

void from_json(const nlohmann::json& j, DiskMount& d) {
  // Resets every field first, so a key missing from the JSON gives the default value rather than a
  // value left over in `d`.
  d = DiskMount{};
  d.path = j.value("path", std::string());
  d.device = j.value("device", std::string());
  d.type = j.value("type", std::string());
  d.size = j.value("size", std::string());
  d.used = j.value("used", std::string());
  d.available = j.value("available", std::string());
  d.usage = j.value("usage", std::int64_t{0});
}

namespace {

std::int64_t parseUsage(std::string_view s) {
  // A value like "87%" becomes 87. A non-numeric value such as "-" gives 0.
  if (s.ends_with('%')) s.remove_suffix(1);
  return text::parseInt(s).value_or(0);
}

// Joins fields from index `from` onwards with single spaces, so a mount path containing spaces
// survives splitting. Runs of spaces collapse to one.
std::string joinFrom(const std::vector<std::string_view>& f, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < f.size(); ++i) {
    if (i > from) out += ' ';
    out += f[i];
  }
  return out;
}

}  // namespace

std::optional<std::vector<DiskMount>> parseDiskOutput(std::string_view output) {
  std::vector<DiskMount> rows;
  bool sawHeader = false;
  bool hasType = false;
  for (std::string_view raw : text::lines(output)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    auto f = text::fields(line);
    // Only the first non-empty line is treated as the header. It is never returned as a row.
    if (!sawHeader) {
      if (f.empty()) continue;
      sawHeader = true;
      for (auto h : f)
        if (h == "Type") hasType = true;
      continue;
    }
    DiskMount m;
    if (hasType) {
      // Seven fields are needed: device, type, size, used, avail, use% and the path. Shorter lines
      // are skipped, not failed.
      if (f.size() < 7) continue;
      m.device = f[0];
      m.type = f[1];
      m.size = f[2];
      m.used = f[3];
      m.available = f[4];
      m.usage = parseUsage(f[5]);
      m.path = joinFrom(f, 6);
    } else {
      if (f.size() < 6) continue;
      m.device = f[0];
      m.size = f[1];
      m.used = f[2];
      m.available = f[3];
      m.usage = parseUsage(f[4]);
      m.path = joinFrom(f, 5);
    }
    rows.push_back(std::move(m));
  }
  // Returns nullopt rather than an empty list, so callers can tell "no rows" apart from a parsed
  // table.
  if (rows.empty()) return std::nullopt;
  return rows;
}

DiskMounts probeDiskMounts(ssh::CommandRunner& runner) {
  DiskMounts out;
  auto [res1, err1] = runner.Run("df -P -T -h -x tmpfs -x devtmpfs");
  if (!err1) {
    out.mounts = parseDiskOutput(res1.output);
    out.command = toProbeCommand(res1);
    return out;
  }
  // Older or BusyBox df programs reject -T.
  auto [res2, err2] = runner.Run("df -P -h -x tmpfs -x devtmpfs");
  out.command = toProbeCommand(res2);
  if (!err2) {
    out.mounts = parseDiskOutput(res2.output);
    return out;
  }
  // The error from the `-T` attempt is reported, even though `command` holds the second attempt's
  // record.
  out.error = err1;
  return out;
}

}  // namespace corvelle::probe
