/*
 * Lists libvirt domains with virsh list, then runs virsh dominfo once per domain to add its vCPU
 * count and maximum memory. parseVirshList maps names to normalized states, vmDetailsCommand
 * builds the per-domain command with the name shell-quoted, and parseVMDetails reads two fields
 * from its output. probeVirtualMachines ties these together and counts running domains.
 */
#include "probe/ssh_command_vms.hpp"

#include "base/text.hpp"

namespace corvelle::probe {

std::string normalizeVMState(std::string_view state) {
  std::string s = text::toLower(text::trim(state));
  // Matching is by substring on the lower-cased text, so "idle" counts as running, and any other
  // state, including an empty one, becomes "shut off".
  if (text::contains(s, "running") || text::contains(s, "idle")) return "running";
  if (text::contains(s, "paused")) return "paused";
  return "shut off";
}

std::map<std::string, std::string> parseVirshList(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    // Skips the header row and the dashed separator; rows read "Id Name State...", so a row needs
    // at least three fields.
    if (line.empty() || text::startsWith(line, "Id") || text::startsWith(line, "--")) continue;
    auto f = text::fields(line);
    if (f.size() < 3) continue;
    // Multi-word states such as "shut off" are split into fields and rejoined with single spaces.
    std::string state(f[2]);
    for (std::size_t i = 3; i < f.size(); ++i) {
      state += ' ';
      state += f[i];
    }
    out[std::string(f[1])] = normalizeVMState(state);
  }
  return out;
}

std::string vmDetailsCommand(std::string_view name) {
  // One single-quoted word; an inner quote closes the word, adds a
  // double-quoted quote and reopens it. Nothing in the name reaches the
  // shell unquoted.
  std::string quoted = "'";
  for (char ch : name) {
    // E.g. the name a'b becomes 'a'"'"'b'.
    if (ch == '\'') quoted += "'\"'\"'";
    else quoted += ch;
  }
  quoted += "'";
  return "virsh dominfo " + quoted + " 2>/dev/null";
}

VMDetails parseVMDetails(std::string_view text) {
  VMDetails d;
  for (std::string_view raw : text::lines(text)) {
    std::string_view line = text::trim(raw);
    if (text::startsWith(line, "CPU(s):")) {
      // 7 and 11 are the lengths of the matched labels; a CPU count that does not parse leaves
      // vcpus at 0.
      if (auto n = text::parseInt(text::trim(line.substr(7)))) d.vcpus = *n;
    } else if (text::startsWith(line, "Max memory:")) {
      d.memory = std::string(text::trim(line.substr(11)));
    }
  }
  return d;
}

VMDetails probeVMDetails(ssh::CommandRunner& runner, std::string_view name) {
  auto [res, err] = runner.Run(vmDetailsCommand(name));
  // A failed dominfo gives zero vCPUs and empty memory instead of failing the whole probe.
  if (err) return {};
  return parseVMDetails(res.output);
}

Collected<VirtualMachines> probeVirtualMachines(ssh::CommandRunner& runner) {
  Collected<VirtualMachines> c;
  auto [res, err] = runner.Run(kVirshListCommand);
  c.commands.push_back(res);
  if (err) {
    c.error = err;
    return c;
  }
  // Domains come out in the map's name order, not in virsh's row order.
  for (const auto& [name, state] : parseVirshList(res.output)) {
    VMDetails d = probeVMDetails(runner, name);
    // The list is created only once a domain is seen, so with no domains it stays nullopt.
    if (!c.value.list) c.value.list.emplace();
    c.value.list->push_back(VirtualMachine{name, state, d.vcpus, d.memory, false});
    if (state == "running") ++c.value.running;
  }
  return c;
}

}  // namespace corvelle::probe
