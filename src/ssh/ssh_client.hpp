#pragma once
// One authenticated SSH connection to a server with its persistent remote
// shell. Every operation that talks to a server creates its own client,
// connects, runs commands and closes it; clients are never pooled or shared.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "store/records.hpp"

namespace corvelle::ssh {

struct CommandResult {
  std::string command;   // exactly as the caller passed it
  std::string output;    // stdout and stderr merged, in arrival order
  int exitCode = 0;      // 0 when no status was obtained
  std::chrono::nanoseconds duration{0};
};

// What the collectors need from a client; tests can supply their own.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // A non-zero exit status is reported in exitCode and as the error
  // "command failed with exit code %d"; the output is returned either way.
  virtual std::pair<CommandResult, std::optional<Error>> Run(const std::string& command) = 0;
};

struct RunOptions {
  // Deadline for one command; zero means none (the system update). It covers
  // opening and priming the shell too. Past it Run answers "command timed out
  // after …" with the output so far, and the shell is dropped so the next Run
  // starts a fresh one. Without a deadline, opening a session is still bounded
  // (30 s) and so is priming (60 s); a dead network ends waits through TCP
  // keepalive and TCP_USER_TIMEOUT (about 30 s).
  std::chrono::milliseconds deadline{60000};
};

class SSHClient : public CommandRunner {
 public:
  // Builds a client for the connection without contacting the server.
  static Result<std::unique_ptr<SSHClient>> NewSSHClient(const store::Connection& connection);
  ~SSHClient() override;

  Status Connect();
  Status Close();
  std::pair<CommandResult, std::optional<Error>> Run(const std::string& command) override;
  std::pair<CommandResult, std::optional<Error>> Run(const std::string& command, const RunOptions& options);

  // Bound on TCP connect, key exchange and authentication together; 10 s
  // unless changed before Connect (tests shorten it).
  void setConnectTimeout(std::chrono::milliseconds timeout);

  const std::string& addr() const;
  const std::string& network() const;
  const std::string& user() const;

  struct Impl;

 private:
  explicit SSHClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvelle::ssh
