#pragma once
// Websites served by nginx and/or Apache, read from their configuration dumps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kNginxSitesCommand = "nginx -T 2>/dev/null";
inline constexpr const char* kApacheSitesCommand = "apachectl -S 2>/dev/null || httpd -S 2>/dev/null";

// `kind` is the snapshot's web-server choice: "nginx", "apache", "both",
// "none" or "unknown" (the last two run nothing). An error is reported only
// when no site was found; the snapshot does not use it.
Collected<std::optional<std::vector<Website>>> probeWebsites(ssh::CommandRunner& runner, std::string_view kind);

std::vector<std::string> parseNginxSites(std::string_view text);
std::vector<std::string> parseApacheSites(std::string_view text);
std::vector<Website> parseWebsiteNames(const std::vector<std::string>& names, std::string_view webServer);

}  // namespace corvelle::probe
