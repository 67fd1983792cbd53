#pragma once
// The user's SSH key files and the launch of an interactive ssh in a terminal
// window. Pure helpers are separate from the process start so they can be
// tested on every platform.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/records.hpp"

namespace corvelle::inventory {

// Names in `<home>/.ssh` that look like private keys, sorted by bytes.
// A missing directory is an empty list.
Result<std::vector<std::string>> listSSHKeysIn(const std::string& home);
// The same for the current user's home directory ("resolve home dir: %w").
Result<std::vector<std::string>> listSSHKeys();

// "-4", "-p <port>" (unless 0 or 22), "--", then "<user or root>@<host>"
// trimmed. The "--" keeps a user or host that starts with "-" from ever
// being read as an ssh option.
std::vector<std::string> buildSSHArgs(const store::Connection& c);

// One PowerShell command-line text: each argument becomes a single-quoted
// literal (inner quote characters doubled), so no character in a host or
// user name can end the word or start another command.
std::string joinWindowsArgs(const std::vector<std::string>& args);

struct TerminalCandidate {
  std::string program;                 // looked up on PATH
  std::vector<std::string> beforeSSH;  // arguments that make it run a command
};
// Linux terminal programs in the order they are tried.
const std::vector<TerminalCandidate>& linuxTerminals();

// Full path of an executable found on PATH the way the shell finds commands;
// empty when none. Relative PATH entries are skipped.
std::string lookPath(const std::string& program);

// Starts `path` with `argv` (argv[0] included) directly, never through a
// shell, fully detached: the program is not waited for and leaves no zombie.
// Fails when the program cannot be executed.
Status spawnDetached(const std::string& path, const std::vector<std::string>& argv);

// Opens a terminal window running "ssh <args>": on Windows wt.exe, then
// powershell.exe; elsewhere the first Linux terminal found that starts.
// "no supported terminal launcher found" otherwise.
Status openSSHTerminal(const std::vector<std::string>& sshArgs);

}  // namespace corvelle::inventory
