/*
 * Tests the SSH helpers: listing key files under $HOME/.ssh, building ssh arguments from a stored
 * connection, quoting them for a Windows shell, and launching a terminal. The launcher tests put
 * shell-script terminals on a private PATH set by PathGuard. Each script writes its argv, one line
 * per entry, to a temporary file and then renames it, so waitForRecord only ever opens a complete
 * record. This lets the tests check which terminal was chosen, what exact argument vector it got,
 * and that no shell interpreted the values.
 */
#include "inventory/ssh_terminal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../store/temp_env.hpp"
#include "base/text.hpp"
#include "inventory/connection_service.hpp"

namespace corvelle::inventory {
namespace {

using corvelle::testing::TempEnv;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// Creates p, or truncates it, with a one-byte body.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(ListSSHKeys, KeepsOnlyKeyLookingFiles) {
  TempEnv env;
  fs::path ssh = fs::path(env.home()) / ".ssh";
  fs::create_directories(ssh / "keys");
  // Per the expected list, matching is case-sensitive, so "Config" and "KEY.PUB" stay. Only names
  // ending in lower-case ".pub" are dropped, and "backup.pub.bak" stays. config, the known_hosts
  // and authorized_keys names are excluded. The real subdirectory "keys" is dropped, but the
  // symlink to a directory is kept. The result is sorted.
  for (const char* n : {"id_ed25519", "id_ed25519.pub", "id_rsa", "config", "known_hosts", "known_hosts.old",
                        "authorized_keys", "authorized_keys2", "KEY.PUB", "Config", "backup.pub.bak"})
    touch(ssh / n);
  fs::create_directories(env.root() + "/elsewhere");
  fs::create_symlink(env.root() + "/elsewhere", ssh / "linked_dir");
  fs::create_symlink(ssh / "id_rsa", ssh / "link.pub");
  auto keys = listSSHKeys();
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(*keys, (V{"Config", "KEY.PUB", "backup.pub.bak", "id_ed25519", "id_rsa", "linked_dir"}));
}

TEST(ListSSHKeys, MissingUnreadableAndNoHome) {
  TempEnv env;
  // A missing .ssh directory gives an empty list, not an error.
  auto none = listSSHKeys();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::string ssh = env.home() + "/.ssh";
  touch(ssh);  // a file where the directory should be
  auto notDir = listSSHKeys();
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message, "read ssh dir: open " + ssh + ": not a directory");
  fs::remove(ssh);

  if (::geteuid() != 0) {  // root reads any directory
    fs::create_directories(ssh);
    ::chmod(ssh.c_str(), 0);
    auto denied = listSSHKeys();
    ::chmod(ssh.c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(text::startsWith(denied.error().message, "read ssh dir: ")) << denied.error().message;
  }

  ::unsetenv("HOME");
  auto noHome = listSSHKeys();
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().message, "resolve home dir: $HOME is not defined");
}

TEST(BuildSSHArgs, Table) {
  struct Case {
    const char* name;
    store::Connection c;
    V want;
  };
  // Host and username are trimmed, and an empty or blank username becomes root. Port 22, port 0 or
  // no port add no -p. forceIPv4 puts -4 first. "--" always comes before user@host, so a value
  // starting with '-' is never read by ssh as an option. TLS, name and notes are ignored.
  const Case cases[] = {
      {"trimmed, port 22, ipv4", {.host = " db1 ", .port = 22, .username = " admin ", .forceIPv4 = true},
       {"-4", "--", "admin@db1"}},
      {"empty user, port 0", {.host = "h", .port = 0, .username = ""}, {"--", "root@h"}},
      {"blank user is root", {.host = "h", .username = " \t"}, {"--", "root@h"}},
      {"port 2222", {.host = "h", .port = 2222}, {"-p", "2222", "--", "root@h"}},
      {"option-looking names stay the login",
       {.host = "-oProxyCommand=touch x", .port = 22, .username = "-F/tmp/c"},
       {"--", "-F/tmp/c@-oProxyCommand=touch x"}},
      {"tls, name and notes play no part", {.name = "n", .host = "h", .useTLS = true, .notes = "-v"}, {"--", "root@h"}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildSSHArgs(c.c), c.want) << c.name;
}

TEST(JoinWindowsArgs, EveryWordIsOneSingleQuotedLiteral) {
  struct Case {
    V args;
    std::string want;
  };
  // Every word is wrapped in single quotes, and an inner single quote is doubled, so "root@h';
  // calc; '" stays one literal. $, &, backticks, backslashes and double quotes pass through
  // unchanged. An empty word becomes '', and an empty list becomes "".
  const Case cases[] = {
      {{"-p", "2222", "--", "root@h"}, "'-p' '2222' '--' 'root@h'"},
      {{""}, "''"},
      {{"a b\"c"}, "'a b\"c'"},
      {{"root@h'; calc; '"}, "'root@h''; calc; '''"},
      {{"C:\\keys\\id"}, "'C:\\keys\\id'"},
      {{"$(evil)", "a&b", "`x`"}, "'$(evil)' 'a&b' '`x`'"},
      {{"h\xE2\x80\x99; calc"}, "'h\xE2\x80\x99\xE2\x80\x99; calc'"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(joinWindowsArgs(c.args), c.want);
}

// A terminal stand-in that records its argv, one argument per line.
void fakeTerminal(const fs::path& dir, const std::string& name, const fs::path& record) {
  // The script empties record.tmp and appends $0, then each argument, one per line. Only then does
  // it move the file onto record. $0 shows the path the launcher executed.
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n: > '" << record.string() << ".tmp'\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> '"
                   << record.string() << ".tmp'; done\n/bin/mv '" << record.string() << ".tmp' '" << record.string()
                   << "'\n";
  // The owner execute bit is what lets the launcher run the script.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

V waitForRecord(const fs::path& record) {
  // Waits up to 500 × 10 ms = 5 s. If the file never appears, the empty vector makes the caller's
  // comparison fail.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  V lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Replaces PATH for its lifetime and puts the old value back when destroyed. If PATH was unset, it
// is restored as an empty string.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(Launcher, StartsTheFirstTerminalWithSeparateArgumentsAndNoShell) {
  TempEnv env;
  fs::path bin = env.root() + "/bin", later = env.root() + "/later";
  fs::create_directories(bin);
  fs::create_directories(later);
  fs::path record = env.root() + "/argv.txt";
  fakeTerminal(bin, "konsole", record);
  // Also on PATH, but later in the list of terminals.
  fakeTerminal(later, "xterm", env.root() + "/wrong.txt");
  // The relative entry has to be skipped. later comes before bin on PATH, yet konsole in bin wins:
  // the launcher's own preference order decides, not PATH order.
  PathGuard path("relative:" + later.string() + ":" + bin.string());

  fs::path marker = env.root() + "/pwned";
  // The host and username contain shell syntax. The marker staying absent shows no shell parsed
  // them.
  V args = buildSSHArgs({.host = "h; touch " + marker.string(), .port = 2222, .username = "$(id)"});
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(openSSHTerminal(args));
  // openSSHTerminal returns without waiting for the terminal to exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // not waited for
  V got = waitForRecord(record);
  // konsole receives "-e", "ssh" and then each argument as its own argv entry, starting from the
  // absolute path found on PATH.
  EXPECT_EQ(got, (V{(bin / "konsole").string(), "-e", "ssh", "-p", "2222", "--", "$(id)@h; touch " + marker.string()}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(env.root() + "/wrong.txt"));
  // The launcher's intermediate child has been reaped and the terminal is
  // not our child: nothing left to wait for, no zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Launcher, OrderFallbackAndNothingFound) {
  TempEnv env;
  fs::path bin = env.root() + "/bin";
  fs::create_directories(bin);
  fs::path record = env.root() + "/argv.txt";
  PathGuard path(bin.string());
  // PATH holds only the empty bin directory, so no candidate exists.
  EXPECT_EQ(openSSHTerminal({"--", "root@h"}).error().message, "no supported terminal launcher found");

  // A present but broken first choice is skipped for the next one that starts.
  std::ofstream(bin / "x-terminal-emulator") << "#!/nonexistent/interpreter\n";
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  touch(bin / "gnome-terminal");  // not executable: not a candidate
  fakeTerminal(bin, "xterm", record);
  // kitty is chosen ahead of xterm and is given "ssh" directly, without "-e". x-terminal-emulator
  // is found first, but its exec fails, so the next candidate is tried.
  fakeTerminal(bin, "kitty", env.root() + "/kitty.txt");
  ASSERT_TRUE(openSSHTerminal({"--", "root@h"}));
  EXPECT_EQ(waitForRecord(env.root() + "/kitty.txt"), (V{(bin / "kitty").string(), "ssh", "--", "root@h"}));
  EXPECT_FALSE(fs::exists(record));

  fs::remove(bin / "kitty");
  ASSERT_TRUE(openSSHTerminal({"--", "root@h"}));
  EXPECT_EQ(waitForRecord(record), (V{(bin / "xterm").string(), "-e", "ssh", "--", "root@h"}));

  // spawnDetached reports failure when the file cannot be executed.
  EXPECT_FALSE(spawnDetached((bin / "gnome-terminal").string(), {"gnome-terminal"}));
}

TEST(Launcher, OpenSSHTerminalChecksTheConnection) {
  TempEnv env;
  fs::path bin = env.root() + "/bin";
  fs::create_directories(bin);
  fs::path record = env.root() + "/argv.txt";
  fakeTerminal(bin, "xterm", record);
  PathGuard path(bin.string());
  ConnectionService svc;
  ASSERT_TRUE(svc.startup());
  // A whitespace-only host is accepted when the connection is created but rejected when it is
  // opened.
  auto blank = svc.CreateConnection({.host = "   "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(svc.OpenSSHTerminal(blank->id).error().message, "connection host is required");
  // Connection ids are numbers, so id + 1 names a row that does not exist.
  EXPECT_EQ(svc.OpenSSHTerminal(blank->id + 1).error().message, "record not found");
  // Gives any wrongly launched terminal time to write its record before checking that none ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record));
  auto ok = svc.CreateConnection({.host = " web1 ", .port = 22, .username = "ops", .forceIPv4 = true});
  ASSERT_TRUE(svc.OpenSSHTerminal(ok->id));
  EXPECT_EQ(waitForRecord(record), (V{(bin / "xterm").string(), "-e", "ssh", "-4", "--", "ops@web1"}));
  EXPECT_TRUE(svc.shutdown());
}

}  // namespace
}  // namespace corvelle::inventory
