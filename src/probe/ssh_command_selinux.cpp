/*
 * Reports the SELinux mode, and optionally recent denial lines, from shell commands run on the
 * server. `probeSELinuxMode` runs the mode command alone. `probeSELinuxDetails` builds on its
 * result and appends the denial lines that the second command prints.
 */
#include "probe/ssh_command_selinux.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

SELinuxStatus parseSELinuxMode(std::string_view text) {
  SELinuxStatus s;
  // Trimmed and lower-cased, so "Enforcing\n" becomes "enforcing".
  std::string mode = text::toLower(text::trim(text));
  if (mode.empty()) return s;
  s.mode = mode;
  // Any other non-empty mode, such as "disabled", is stored with `enabled` false.
  s.enabled = mode == "enforcing" || mode == "permissive";
  return s;
}

std::vector<std::string> parseSELinuxDenials(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

Collected<SELinuxStatus> probeSELinuxMode(ssh::CommandRunner& runner) {
  Collected<SELinuxStatus> c;
  auto [res, err] = runner.Run(kSELinuxModeCommand);
  c.commands.push_back(res);
  if (err) {
    c.error = err;
    return c;
  }
  c.value = parseSELinuxMode(res.output);
  return c;
}

Collected<SELinuxStatus> probeSELinuxDetails(ssh::CommandRunner& runner) {
  // The denials command runs even when the mode command failed.
  Collected<SELinuxStatus> c = probeSELinuxMode(runner);
  auto [res, err] = runner.Run(kSELinuxDenialsCommand);
  c.commands.push_back(res);
  if (!err) {
    for (std::string& line : parseSELinuxDenials(res.output)) c.value.recentBlocks.push_back(std::move(line));
  }
  // A mode error is kept. The denials error is used only when the mode step succeeded.
  if (!c.error) c.error = err;
  return c;
}

}  // namespace corvelle::probe
