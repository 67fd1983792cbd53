#pragma once
// The single-server operations the UI asks for on demand: the pending-updates
// list, the SELinux denials and the full system upgrade with its status record.
// Each opens its own SSH connection, takes a probe slot only after connecting
// (so an unreachable server never holds a slot) and closes the client on
// every way out.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "probe/collector_records.hpp"
#include "probe/probe_slots.hpp"
#include "store/records.hpp"

namespace corvelle::probe {

inline constexpr const char* kSystemUpdateStatusEvent = "system-update:status";

// Everything before the manager's part of an upgrade command line: runs it as
// root directly, through passwordless sudo, or refuses with a message.
inline constexpr const char* kPrivilegePrefix =
    "if [ \"$(id -u)\" -eq 0 ]; then PFX=\"\"; elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null "
    "2>&1; then PFX=\"sudo -n \"; else echo 'Root or passwordless sudo is required to apply updates'; exit 1; fi;";
inline constexpr const char* kAptUpgradePart =
    " ${PFX}env DEBIAN_FRONTEND=noninteractive apt-get update && ${PFX}env DEBIAN_FRONTEND=noninteractive apt-get "
    "upgrade -y";
inline constexpr const char* kDnfUpgradePart = " ${PFX}dnf update -y";
inline constexpr const char* kPacmanUpgradePart = " ${PFX}pacman -Syu --noconfirm";

struct UpgradeCommand {
  std::string manager;  // "apt", "dnf" or "pacman"
  std::string commandLine;
};
// "unsupported os type for automatic updates: %s" for anything but the five types.
Result<UpgradeCommand> updateCommandForOSType(std::string_view osType);

// The whole trimmed text when it fits in `limit` bytes, else its last `limit`
// bytes at most, never starting inside a UTF-8 character (so possibly a few
// bytes fewer). No ellipsis.
std::string trimForStatus(std::string_view text, std::size_t limit);

class ServerOperations {
 public:
  // Loads a saved connection by id; answers "database not initialized" before
  // start-up and the store's lookup error ("record not found") otherwise.
  using Loader = std::function<Result<store::Connection>(std::uint64_t)>;

  ServerOperations(ProbeSlots& slots, Loader loader);

  // Summary and list of pending updates ("no list" when there is none).
  Result<std::pair<UpdatesSummary, std::optional<std::vector<Update>>>> ProbeUpdates(std::uint64_t id);
  // Mode and recent denials.
  Result<SELinuxStatus> ProbeSELinux(std::uint64_t id);
  // Blocks until the upgrade ends; returns its trimmed output. Every change of
  // the server's status record is emitted as "system-update:status".
  Result<std::string> RunSystemUpdate(std::uint64_t id);
  Result<std::string> RunDnfUpdate(std::uint64_t id);
  // "invalid server id" for 0; state "idle" for a server without a record.
  Result<SystemUpdateStatus> GetSystemUpdateStatus(std::uint64_t id);

 private:
  bool beginSystemUpdate(std::uint64_t id);
  void setSystemUpdateStatus(std::uint64_t id, const std::function<void(SystemUpdateStatus&)>& change);
  SystemUpdateStatus currentSystemUpdateStatus(std::uint64_t id);
  void failSystemUpdate(std::uint64_t id, const std::string& message);
  void failSystemUpdateWithOutput(std::uint64_t id, const std::string& message, std::string_view output);
  void completeSystemUpdate(std::uint64_t id, std::string_view output);
  static void announce(const SystemUpdateStatus& status);

  ProbeSlots& slots_;
  Loader loader_;
  std::mutex systemUpdateMu_;
  std::map<std::uint64_t, SystemUpdateStatus> systemUpdateState_;
};

}  // namespace corvelle::probe
