#pragma once
// Pending package updates through apt, dnf or pacman, chosen by the OS type.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kAptUpdatesCommand =
    "command -v apt >/dev/null 2>&1 && apt list --upgradable 2>/dev/null | tail -n +2 || true";
inline constexpr const char* kDnfUpdatesSummaryCommand =
    "command -v dnf >/dev/null 2>&1 && dnf -q --disableplugin=* check-update --cacheonly || true";
inline constexpr const char* kDnfUpdatesCommand =
    "command -v dnf >/dev/null 2>&1 && dnf -q --disableplugin=* check-update || true";
inline constexpr const char* kPacmanUpdatesCommand =
    "command -v checkupdates >/dev/null 2>&1 && checkupdates || pacman -Qu 2>/dev/null || true";
inline constexpr const char* kRebootRequiredCommand = "test -f /var/run/reboot-required && echo yes || echo no";
inline constexpr const char* kNoUpdatesCommand = "/bin/true";

struct UpdatesDetails {
  UpdatesSummary summary;
  std::optional<std::vector<Update>> updates;  // nullopt: no update found
};

// Counts (and on apt systems the reboot flag). `commands`: the manager's
// command, then on apt systems the reboot check when the manager succeeded.
Collected<UpdatesSummary> probeUpdatesSummary(ssh::CommandRunner& runner, std::string_view osType);
// The list; its summary counts the list's entries.
Collected<UpdatesDetails> probeUpdatesDetails(ssh::CommandRunner& runner, std::string_view osType);

Collected<UpdatesSummary> probeAptUpdatesSummary(ssh::CommandRunner& runner);
Collected<std::optional<std::vector<Update>>> probeAptUpdates(ssh::CommandRunner& runner);
Collected<UpdatesSummary> probeDnfUpdatesSummary(ssh::CommandRunner& runner);
Collected<std::optional<std::vector<Update>>> probeDnfUpdates(ssh::CommandRunner& runner);
Collected<UpdatesSummary> probePacmanUpdatesSummary(ssh::CommandRunner& runner);
Collected<std::optional<std::vector<Update>>> probePacmanUpdates(ssh::CommandRunner& runner);
Collected<bool> probeRebootRequired(ssh::CommandRunner& runner);

// Parsers (total and security only; rebootRequired stays false).
UpdatesSummary parseAptUpdatesSummary(std::string_view text);
std::optional<std::vector<Update>> parseAptUpdates(std::string_view text);
UpdatesSummary parseDnfUpdatesSummary(std::string_view text);
std::optional<std::vector<Update>> parseDnfUpdates(std::string_view text);
UpdatesSummary parsePacmanUpdatesSummary(std::string_view text);
std::optional<std::vector<Update>> parsePacmanUpdates(std::string_view text);

}  // namespace corvelle::probe
