#pragma once
// libvirt domains through virsh.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/collector_records.hpp"

namespace corvelle::probe {

inline constexpr const char* kVirshListCommand = "command -v virsh >/dev/null 2>&1 && virsh list --all || true";

struct VirtualMachines {
  std::optional<std::vector<VirtualMachine>> list;  // nullopt: no domain
  std::int64_t running = 0;
};

// `commands` holds only the virsh list run; the per-domain dominfo runs are
// not recorded.
Collected<VirtualMachines> probeVirtualMachines(ssh::CommandRunner& runner);
// Domain name -> normalized state; a repeated name keeps its last state.
std::map<std::string, std::string> parseVirshList(std::string_view text);
// "running", "paused" or "shut off".
std::string normalizeVMState(std::string_view state);

struct VMDetails {
  std::int64_t vcpus = 0;
  std::string memory;
};
// "virsh dominfo <quoted name> 2>/dev/null"; on error 0 and "".
VMDetails probeVMDetails(ssh::CommandRunner& runner, std::string_view name);
std::string vmDetailsCommand(std::string_view name);
VMDetails parseVMDetails(std::string_view text);

}  // namespace corvelle::probe
