#pragma once
// Test harness: a private OpenSSH server on loopback, throw-away users on it,
// and a throw-away client HOME with its own keys. Tests need root (as in CI).
//
// Typical use in a test:
//
//   using namespace corvelle::testsupport;
//   auto server = SshdServer::start();            // own host keys, free port
//   std::string user = server->addUser();         // unique per test process
//   ClientHome home;                              // .ssh/id_ed25519, id_rsa
//   server->authorize(user, home);                // both client keys allowed
//   ScopedHome env(home);                         // HOME=home, no SSH_AUTH_SOCK
//   store::Connection c = server->connection(user);
//   server->installTool(user, "docker", "echo fake docker \"$@\"\n");
//   ... run code under test against c ...
//
// Every setup failure throws std::runtime_error with the reason (gtest reports
// it as a failed test). Destructors stop processes they started, kill what the
// test users left running, delete the users and remove the temp directories.
//
// The login shell of a test user (a shell request without a terminal runs a
// non-interactive login bash) reads ~/.bash_profile, which prints
// kBannerStdout on stdout and kBannerStderr on stderr and puts
// ~/fake-bin first in PATH. Exec requests run `bash -c` without that file.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "store/records.hpp"

namespace corvelle::testsupport {

// True when this process can run the harness (root, OpenSSH server present).
// Tests built on it skip otherwise: `if (!canRunSshd()) GTEST_SKIP();`
bool canRunSshd();

inline constexpr const char* kBannerStdout = "corvelle-test-banner-stdout";
inline constexpr const char* kBannerStderr = "corvelle-test-banner-stderr";

// A directory under /tmp (mode 0755 so test users can traverse it), removed
// with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvelle-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv (argv[0] looked up in PATH), waits, returns the exit status (or
// 128+signal). Output (stdout+stderr) is appended to *output when given,
// otherwise discarded. env entries "NAME=value" are added to the environment.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::vector<std::string>& env = {});

// Writes a whole file (truncating) with the given mode; throws on failure.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
std::string readFile(const std::string& path);  // throws when unreadable

// A client home directory: HOME/.ssh (0700) with id_ed25519 and id_rsa
// (unencrypted, with .pub files). known_hosts is NOT created: the first
// connection creates it; tests can write it via knownHostsPath().
class ClientHome {
 public:
  struct Options {
    bool ed25519 = true;
    bool rsa = true;
  };
  ClientHome();
  explicit ClientHome(Options options);
  const std::string& home() const { return dir_.path(); }
  std::string sshDir() const { return dir_.path() + "/.ssh"; }
  std::string keyPath(const std::string& name) const { return sshDir() + "/" + name; }  // "id_rsa"
  std::string knownHostsPath() const { return sshDir() + "/known_hosts"; }
  // Public key lines ("ssh-ed25519 AAAA... comment") of the keys present.
  std::vector<std::string> publicKeys() const;
  // Generates a fresh key of the type ("ed25519" or "rsa") at .ssh/NAME,
  // optionally with a passphrase (OpenSSH format). Returns the public line.
  std::string generateKey(const std::string& name, const std::string& type,
                          const std::string& passphrase = "");

 private:
  TempDir dir_;
};

// Sets HOME to the client home and unsets SSH_AUTH_SOCK (so the developer's
// own agent and ~/.ssh are never used); restores both on destruction.
class ScopedHome {
 public:
  explicit ScopedHome(const ClientHome& home);
  explicit ScopedHome(const std::string& homeDir);
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  bool hadHome_ = false, hadSock_ = false;
  std::string oldHome_, oldSock_;
};

// An ssh-agent on a private socket. Keys are added with ssh-add.
// setEnv() points SSH_AUTH_SOCK at it (call after ScopedHome, which unsets it).
class SshAgent {
 public:
  SshAgent();
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  const std::string& socketPath() const { return socket_; }
  void addKey(const std::string& privateKeyPath);
  void setEnv() const;

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

struct SshdOptions {
  // Number of loopback addresses to listen on: 127.0.0.1 .. 127.0.0.N, all on
  // the same port. connection(user, i) points at address i (0-based).
  int addresses = 1;
  // Host key types to generate ("ed25519", "rsa", "ecdsa").
  std::vector<std::string> hostKeyTypes = {"ed25519"};
  // Extra sshd_config lines appended verbatim.
  std::vector<std::string> extraConfig;
  // Instead of 127.0.0.N: these loopback addresses (e.g. {"127.3.0.7"}).
  std::vector<std::string> hosts;
  // A fixed port (e.g. 22, to see the bare-host known_hosts form); 0 picks a
  // free one. start() throws when a fixed port cannot be bound.
  int port = 0;
};

// A private /usr/sbin/sshd -D -e: UsePAM no, public-key auth only,
// StrictModes no, PidFile and AuthorizedKeysFile in its temp dir.
class SshdServer {
 public:
  static std::unique_ptr<SshdServer> start(SshdOptions options = {});
  ~SshdServer();  // stops sshd, kills users' processes, deletes the users

  int port() const { return port_; }
  std::string host(int index = 0) const;  // "127.0.0.<index+1>" or hosts[index]
  // A saved connection for the user at address index (port set explicitly).
  store::Connection connection(const std::string& user, int index = 0) const;

  // Creates a test user (name unique per process, shell /bin/bash, password
  // field "*", home under the server's temp dir with the banner start-up file
  // and an empty ~/fake-bin). Removed when the server is destroyed.
  std::string addUser();
  std::string userHome(const std::string& user) const;
  // Allows the public key line / all keys of the client home for the user.
  void authorizeKey(const std::string& user, const std::string& publicKeyLine);
  void authorize(const std::string& user, const ClientHome& home);
  // Writes ~/fake-bin/NAME = "#!/bin/sh\n" + body, mode 0755, owned by the user.
  void installTool(const std::string& user, const std::string& name, const std::string& body);
  // Replaces ~/.bash_profile (the default one prints the banners and sets PATH).
  void setProfile(const std::string& user, const std::string& body);

  // Live SSH connections of the user ("sshd: USER@notty" processes).
  int connectionCount(const std::string& user) const;
  // Live sessions (channels running a shell or command): children of those
  // sshd processes.
  int sessionCount(const std::string& user) const;
  // Polls until sessionCount/connectionCount equals want or the timeout ends;
  // returns the last count seen.
  int waitSessionCount(const std::string& user, int want,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int waitConnectionCount(const std::string& user, int want,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Public host key lines ("ssh-ed25519 AAAA...") of the running server.
  std::vector<std::string> hostPublicKeys() const;
  // Generates new host keys and restarts sshd on the same port (existing
  // connections die). Used to stage a changed host key.
  void rotateHostKeys();
  void stop();     // stops the listener (existing sessions are left alone)
  void restart();  // starts it again on the same port
  std::string log() const;  // sshd's stderr so far

 private:
  SshdServer() = default;
  void writeConfig();
  void generateHostKeys();
  bool launch();  // true when listening on every address

  SshdOptions options_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int generation_ = 0;
  std::vector<std::string> users_;
};

}  // namespace corvelle::testsupport
