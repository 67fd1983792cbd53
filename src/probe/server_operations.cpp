/*
 * Runs the on-demand single-server operations: each public method loads a saved connection through
 * `loader_`, connects a fresh SSH client held by `ClientGuard`, then holds one `ProbeSlots` slot
 * while its remote commands run. The system update also keeps a per-server status record in
 * `systemUpdateState_`, guarded by `systemUpdateMu_`. `beginSystemUpdate` claims that record as
 * "queued". `setSystemUpdateStatus` applies every later change, and `failSystemUpdateWithOutput`
 * or `completeSystemUpdate` ends it. Each change is emitted on the shell bus after the lock is
 * released, so listeners never run under `systemUpdateMu_`.
 */
#include "probe/server_operations.hpp"

#include <exception>
#include <memory>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "probe/ssh_command_os_release.hpp"
#include "probe/ssh_command_selinux.hpp"
#include "probe/ssh_command_updates.hpp"
#include "shell/events.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe {

namespace {

// Upper bound in bytes on the output tail stored in a status record's `lastOutput`.
constexpr std::size_t kLastOutputLimit = 4000;
// Upper bound in bytes on the output tail appended to a failure message, kept short so the message
// stays readable.
constexpr std::size_t kFailureTailLimit = 280;

// Local time in RFC 3339 form, used for startedAt, updatedAt and finishedAt.
std::string now() { return formatRFC3339(nowLocal()); }

// Closes the client on every way out of an operation.
class ClientGuard {
 public:
  explicit ClientGuard(std::unique_ptr<ssh::SSHClient> c) : client_(std::move(c)) {}
  ~ClientGuard() {
    // The result of `Close` is dropped because a destructor has no way to report it.
    if (client_) (void)client_->Close();
  }
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  ssh::SSHClient& operator*() { return *client_; }
  ssh::SSHClient* operator->() { return client_.get(); }

 private:
  std::unique_ptr<ssh::SSHClient> client_;
};

// The guard owns the client before `Connect` runs, so a failed connect still closes the client
// when the guard is dropped on the error return.
Result<std::unique_ptr<ClientGuard>> connectTo(const store::Connection& connection) {
  auto client = ssh::SSHClient::NewSSHClient(connection);
  if (!client) return std::unexpected(client.error());
  auto guard = std::make_unique<ClientGuard>(std::move(*client));
  if (auto st = (*guard)->Connect(); !st) return std::unexpected(st.error());
  return guard;
}

}  // namespace

// Matching is exact and case-sensitive: "debian"/"ubuntu" give apt, "fedora"/"rhel" give dnf,
// "arch" gives pacman. For example "fedora" yields manager "dnf" and the privilege prefix followed
// by " ${PFX}dnf update -y", so the shell sets PFX before the manager runs.
Result<UpgradeCommand> updateCommandForOSType(std::string_view osType) {
  if (osType == "debian" || osType == "ubuntu") return UpgradeCommand{"apt", std::string(kPrivilegePrefix) + kAptUpgradePart};
  if (osType == "fedora" || osType == "rhel") return UpgradeCommand{"dnf", std::string(kPrivilegePrefix) + kDnfUpgradePart};
  if (osType == "arch") return UpgradeCommand{"pacman", std::string(kPrivilegePrefix) + kPacmanUpgradePart};
  // `%.*s` with the size is used because a string_view need not be null-terminated.
  return fail(text::format("unsupported os type for automatic updates: %.*s", static_cast<int>(osType.size()),
                           osType.data()));
}

// Keeps the tail, not the head. For example, with limit 4 the trimmed text "abcdef" starts at
// index 2 and gives "cdef"; if byte 2 were a UTF-8 continuation byte, the start would move forward
// to the next lead byte.
std::string trimForStatus(std::string_view textIn, std::size_t limit) {
  std::string_view t = text::trim(textIn);
  if (t.size() <= limit) return std::string(t);
  std::size_t start = t.size() - limit;
  // A cut inside a multi-byte character drops that character's remaining
  // continuation bytes, so the kept text is still valid UTF-8.
  while (start < t.size() && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) ++start;
  return std::string(t.substr(start));
}

// Only a reference to the pool is kept, so the pool must outlive this object.
ServerOperations::ServerOperations(ProbeSlots& slots, Loader loader) : slots_(slots), loader_(std::move(loader)) {}

Result<std::pair<UpdatesSummary, std::optional<std::vector<Update>>>> ServerOperations::ProbeUpdates(std::uint64_t id) {
  auto connection = loader_(id);
  if (!connection) return std::unexpected(connection.error());
  auto client = connectTo(*connection);
  if (!client) return std::unexpected(client.error());
  // Declared after the client, so the slot is released before the client is closed on every
  // return.
  ProbeSlots::Guard slot(slots_);
  // Three dereferences: the Result, the unique_ptr, then the guard itself. The OS type found here
  // selects the update command in the next step.
  OSRelease os = probeOSRelease(***client);
  if (os.error) return std::unexpected(*os.error);
  auto details = probeUpdatesDetails(***client, os.osType);
  if (details.error) return std::unexpected(*details.error);
  return std::pair{details.value.summary, std::move(details.value.updates)};
}

Result<SELinuxStatus> ServerOperations::ProbeSELinux(std::uint64_t id) {
  auto connection = loader_(id);
  if (!connection) return std::unexpected(connection.error());
  auto client = connectTo(*connection);
  if (!client) return std::unexpected(client.error());
  ProbeSlots::Guard slot(slots_);
  auto details = probeSELinuxDetails(***client);
  if (details.error) return std::unexpected(*details.error);
  return details.value;
}

// Same as `RunSystemUpdate` for every OS type, not only dnf-based ones.
Result<std::string> ServerOperations::RunDnfUpdate(std::uint64_t id) { return RunSystemUpdate(id); }

Result<std::string> ServerOperations::RunSystemUpdate(std::uint64_t id) {
  auto connection = loader_(id);
  if (!connection) return std::unexpected(connection.error());
  auto client = connectTo(*connection);
  if (!client) return std::unexpected(client.error());

  // A second request for the same server is refused here, before any slot is taken, so it never
  // waits in the pool. The message omits the time when the record has no start time.
  if (!beginSystemUpdate(id)) {
    SystemUpdateStatus current = currentSystemUpdateStatus(id);
    if (current.startedAt.empty()) return fail("an update is already in progress");
    return fail(text::format("an update is already in progress (started at %s)", current.startedAt.c_str()));
  }

  // Declared before the slot so it runs after the slot is given back: any way
  // out that did not end the update itself leaves no record in progress.
  struct AbortGuard {
    ServerOperations* self;
    std::uint64_t id;
    ~AbortGuard() {
      // Early returns that already called `failSystemUpdate` have cleared inProgress, so this adds
      // no second failure. The catch path below relies on this guard to close the record.
      if (self->currentSystemUpdateStatus(id).inProgress) self->failSystemUpdate(id, "System update aborted");
    }
  } abortGuard{this, id};

  // Exceptions from the probes or from `Run` become an error result; the slot guard is released
  // while unwinding.
  try {
    ProbeSlots::Guard slot(slots_);
    setSystemUpdateStatus(id, [](SystemUpdateStatus& s) {
      s.state = "running";
      s.message = "Detecting operating system";
    });

    OSRelease os = probeOSRelease(***client);
    if (os.error) {
      failSystemUpdate(id, "Failed to detect operating system");
      return failWrap("detect os type", *os.error);
    }
    // For an unsupported type, the error's own message is copied into the record.
    auto upgrade = updateCommandForOSType(os.osType);
    if (!upgrade) {
      failSystemUpdate(id, upgrade.error().message);
      return std::unexpected(upgrade.error());
    }
    // The full command line is stored so the status shows exactly what is running.
    setSystemUpdateStatus(id, [&](SystemUpdateStatus& s) {
      s.state = "running";
      s.message = "Applying updates with " + upgrade->manager;
      s.command = upgrade->commandLine;
    });

    // An upgrade may legitimately run for a long time: no deadline.
    auto [result, err] = (***client).Run(upgrade->commandLine, ssh::RunOptions{.deadline = std::chrono::milliseconds(0)});
    std::string output(text::trim(result.output));
    if (err) {
      std::string message = "System update failed";
      // For example, with a 10 000-byte output, the message carries at most its last 280 bytes,
      // while `lastOutput` keeps at most the last 4000.
      if (!output.empty()) message += ": " + trimForStatus(output, kFailureTailLimit);
      failSystemUpdateWithOutput(id, message, output);
      return failWrap("system update failed", *err);
    }
    completeSystemUpdate(id, output);
    return output;
  } catch (const std::exception& e) {
    return fail(text::format("system update failed: %s", e.what()));
  }
}

// Records always get a serverId when created, so an empty one means this server has none. The
// synthesized "idle" record is returned but not stored.
Result<SystemUpdateStatus> ServerOperations::GetSystemUpdateStatus(std::uint64_t id) {
  if (id == 0) return fail("invalid server id");
  SystemUpdateStatus s = currentSystemUpdateStatus(id);
  if (s.serverId.empty()) {
    s = SystemUpdateStatus{};
    s.serverId = std::to_string(id);
    s.state = "idle";
    s.message = "No update in progress";
  }
  return s;
}

// The in-progress check and the insert share one lock, so of two concurrent calls for one id only
// one succeeds. A finished record is replaced whole, which clears its old output and finishedAt.
bool ServerOperations::beginSystemUpdate(std::uint64_t id) {
  SystemUpdateStatus fresh;
  {
    std::lock_guard lock(systemUpdateMu_);
    auto it = systemUpdateState_.find(id);
    if (it != systemUpdateState_.end() && it->second.inProgress) return false;
    fresh.serverId = std::to_string(id);
    fresh.state = "queued";
    fresh.inProgress = true;
    fresh.message = "Update queued";
    fresh.startedAt = now();
    fresh.updatedAt = fresh.startedAt;
    systemUpdateState_[id] = fresh;
  }
  announce(fresh);
  return true;
}

// `change` runs while `systemUpdateMu_` is held, so it must not call any method that takes that
// mutex. It works on a copy of the stored record, or on a fresh one for an unknown id, and that
// copy is both stored and announced.
void ServerOperations::setSystemUpdateStatus(std::uint64_t id, const std::function<void(SystemUpdateStatus&)>& change) {
  SystemUpdateStatus copy;
  {
    std::lock_guard lock(systemUpdateMu_);
    auto it = systemUpdateState_.find(id);
    if (it != systemUpdateState_.end()) copy = it->second;
    if (copy.serverId.empty()) copy.serverId = std::to_string(id);
    change(copy);
    copy.updatedAt = now();
    systemUpdateState_[id] = copy;
  }
  announce(copy);
}

// Returns a copy. An unknown id gives a default record with an empty serverId.
SystemUpdateStatus ServerOperations::currentSystemUpdateStatus(std::uint64_t id) {
  std::lock_guard lock(systemUpdateMu_);
  auto it = systemUpdateState_.find(id);
  if (it == systemUpdateState_.end()) return SystemUpdateStatus{};
  return it->second;
}

void ServerOperations::failSystemUpdate(std::uint64_t id, const std::string& message) {
  // Empty output makes `lastOutput` empty, so a previous run's output is not left behind.
  failSystemUpdateWithOutput(id, message, {});
}

void ServerOperations::failSystemUpdateWithOutput(std::uint64_t id, const std::string& message,
                                                  std::string_view output) {
  std::string last = trimForStatus(output, kLastOutputLimit);
  setSystemUpdateStatus(id, [&](SystemUpdateStatus& s) {
    s.state = "failed";
    s.inProgress = false;
    s.message = message;
    s.lastOutput = last;
    s.finishedAt = now();
  });
}

void ServerOperations::completeSystemUpdate(std::uint64_t id, std::string_view output) {
  std::string last = trimForStatus(output, kLastOutputLimit);
  setSystemUpdateStatus(id, [&](SystemUpdateStatus& s) {
    s.state = "completed";
    s.inProgress = false;
    s.message = "System update completed";
    s.lastOutput = last;
    s.finishedAt = now();
  });
}

// Callers invoke this only after releasing `systemUpdateMu_`.
void ServerOperations::announce(const SystemUpdateStatus& status) {
  shell::bus().emit<SystemUpdateStatus>(kSystemUpdateStatusEvent, status);
}

}  // namespace corvelle::probe
