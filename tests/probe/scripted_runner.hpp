#pragma once
// A CommandRunner that answers from a script instead of a server, and keeps
// every command it was asked to run, in order.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe::testing {

class ScriptedRunner : public ssh::CommandRunner {
 public:
  struct Reply {
    std::string output;
    int exitCode = 0;
    // When set, the run fails without an exit status (a dropped shell).
    std::string transportError;
  };

  // Exact command -> reply. Commands without a reply exit 127 ("not found").
  ScriptedRunner& on(const std::string& command, std::string output, int exitCode = 0) {
    replies_[command] = Reply{std::move(output), exitCode, {}};
    return *this;
  }
  ScriptedRunner& broken(const std::string& command, std::string error) {
    replies_[command] = Reply{{}, 0, std::move(error)};
    return *this;
  }

  std::pair<ssh::CommandResult, std::optional<Error>> Run(const std::string& command) override {
    ran.push_back(command);
    ssh::CommandResult r;
    r.command = command;
    auto it = replies_.find(command);
    Reply rep = it == replies_.end() ? Reply{"sh: not found", 127, {}} : it->second;
    if (!rep.transportError.empty()) return {r, Error(rep.transportError)};
    r.output = rep.output;
    r.exitCode = rep.exitCode;
    if (rep.exitCode != 0) return {r, Error(text::format("command failed with exit code %d", rep.exitCode))};
    return {r, std::nullopt};
  }

  std::vector<std::string> ran;

 private:
  std::map<std::string, Reply> replies_;
};

inline std::vector<std::string> commandsOf(const std::vector<ssh::CommandResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.command);
  return out;
}

}  // namespace corvelle::probe::testing
