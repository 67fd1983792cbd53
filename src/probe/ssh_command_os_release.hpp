#pragma once
// Which operating system a server runs: a display name and one of the five
// OS types ("debian", "ubuntu", "fedora", "rhel", "arch") that pick the
// package-manager commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "probe/ssh_probe_helpers.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

struct OSRelease {
  std::string name;    // "Unknown" when nothing named the system
  std::string osType;  // always one of the five types
  std::vector<ProbeCommand> commands;  // one per command tried, in order
  std::optional<Error> error;          // set only together with "Unknown"
};

// The entry point for every caller: os-release files first, then lsb_release/uname.
OSRelease probeOSRelease(ssh::CommandRunner& runner);

struct ParsedOSRelease {
  std::string name;    // empty when the text held nothing usable
  std::string osType;  // empty exactly when name is
};
ParsedOSRelease parseOSRelease(std::string_view output);

std::string normalizeOSType(std::string_view id);

struct OSFallback {
  std::string name;
  std::string osType;
  ProbeCommand command;
  std::optional<Error> error;
};
OSFallback probeOSFallback(ssh::CommandRunner& runner, const std::optional<Error>& previous);

}  // namespace corvelle::probe
