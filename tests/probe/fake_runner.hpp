#pragma once
// A CommandRunner for collector tests: each command answers from a queue of
// replies (the last one repeats), so a command run twice can answer twice
// differently. Unknown commands exit 127 the way a shell does.
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::probe::fakes {

class FakeRunner : public ssh::CommandRunner {
 public:
  struct Reply {
    std::string output;
    int exitCode = 0;
    bool unstartable = false;  // the runner could not even start it: empty result
  };

  FakeRunner& reply(const std::string& command, std::string output, int exitCode = 0) {
    replies_[command].push_back(Reply{std::move(output), exitCode, false});
    return *this;
  }
  // Replaces whatever was queued for the command.
  FakeRunner& set(const std::string& command, std::string output, int exitCode = 0) {
    replies_[command].clear();
    return reply(command, std::move(output), exitCode);
  }
  FakeRunner& unstartable(const std::string& command) {
    replies_[command].push_back(Reply{{}, 0, true});
    return *this;
  }

  std::pair<ssh::CommandResult, std::optional<Error>> Run(const std::string& command) override {
    ran.push_back(command);
    auto it = replies_.find(command);
    Reply r = Reply{"bash: " + command + ": command not found", 127, false};
    if (it != replies_.end() && !it->second.empty()) {
      r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    ssh::CommandResult res;
    if (r.unstartable) return {res, Error("ssh: unable to open session")};
    res.command = command;
    res.output = r.output;
    res.exitCode = r.exitCode;
    res.duration = std::chrono::milliseconds(3);
    if (r.exitCode != 0) return {res, Error(text::format("command failed with exit code %d", r.exitCode))};
    return {res, std::nullopt};
  }

  std::vector<std::string> ran;

 private:
  std::map<std::string, std::deque<Reply>> replies_;
};

}  // namespace corvelle::probe::fakes
