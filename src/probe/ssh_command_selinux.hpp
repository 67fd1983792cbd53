#pragma once
// SELinux mode on every probe; recent denials on demand.
#include <string>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kSELinuxModeCommand =
    "if command -v getenforce >/dev/null 2>&1; then getenforce; elif [ -f /sys/fs/selinux/enforce ]; then if [ "
    "\"$(cat /sys/fs/selinux/enforce 2>/dev/null)\" = \"1\" ]; then echo Enforcing; else echo Permissive; fi; else "
    "echo Disabled; fi";

// ausearch reads records from stdin whenever stdin is not a terminal, which is
// always the case in our remote shell; --input-logs makes it read the audit
// log instead.
inline constexpr const char* kSELinuxDenialsCommand =
    "if command -v timeout >/dev/null 2>&1 && command -v ausearch >/dev/null 2>&1; then timeout 3s ausearch "
    "--input-logs -m avc -ts recent -i 2>/dev/null | tail -n 20; elif command -v journalctl >/dev/null 2>&1; then "
    "journalctl --no-pager -n 200 2>/dev/null | grep -i 'avc.*denied' | tail -n 20; elif command -v ausearch "
    ">/dev/null 2>&1; then ausearch --input-logs -m avc -ts recent -i 2>/dev/null | tail -n 20; else echo ''; fi";

// One command; `value.recentBlocks` is always empty.
Collected<SELinuxStatus> probeSELinuxMode(ssh::CommandRunner& runner);
// Mode, then denials (two commands); the mode's error wins over the denials'.
Collected<SELinuxStatus> probeSELinuxDetails(ssh::CommandRunner& runner);

// The mode command's output -> status (with empty recentBlocks).
SELinuxStatus parseSELinuxMode(std::string_view text);
// Non-empty trimmed lines, in order.
std::vector<std::string> parseSELinuxDenials(std::string_view text);

}  // namespace corvelle::probe
