#pragma once
// A CommandRunner for fuzz targets: answers each command with the next
// NUL-separated piece of the input; a piece starting with '!' fails with the
// exit status of its second byte.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "ssh/ssh_client.hpp"

namespace corvelle::fuzz {

class SplitRunner : public ssh::CommandRunner {
 public:
  explicit SplitRunner(std::string_view input) : rest_(input) {}

  std::pair<ssh::CommandResult, std::optional<Error>> Run(const std::string& command) override {
    std::size_t nul = rest_.find('\0');
    std::string_view piece = rest_.substr(0, nul);
    rest_ = nul == std::string_view::npos ? std::string_view() : rest_.substr(nul + 1);
    ssh::CommandResult r;
    r.command = command;
    if (!piece.empty() && piece[0] == '!') {
      r.exitCode = piece.size() > 1 ? static_cast<unsigned char>(piece[1]) | 1 : 1;
      r.output.assign(piece.substr(piece.size() > 1 ? 2 : 1));
      return {r, Error(text::format("command failed with exit code %d", r.exitCode))};
    }
    r.output.assign(piece);
    return {r, std::nullopt};
  }

 private:
  std::string_view rest_;
};

}  // namespace corvelle::fuzz
