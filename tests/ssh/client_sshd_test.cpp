// The SSH client against a real OpenSSH server: authentication, host keys
// and the persistent shell runner.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ssh/ssh_client.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::ssh {
namespace {

using namespace corvelle::testsupport;
using namespace std::chrono_literals;

// Counts this process's open descriptors by listing /proc/self/fd and skipping the dot entries.
// The directory's own descriptor is counted on every call, so it cancels out when tests compare a
// count before a client's lifetime with one after it.
int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Fixture that starts a real sshd for each test and creates a fresh user authorised for a
// key-bearing client home. ScopedHome makes that home the one in effect for the test. The test is
// skipped where sshd cannot run.
class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    server = SshdServer::start();
    user = server->addUser();
    home = std::make_unique<ClientHome>();
    server->authorize(user, *home);
    env = std::make_unique<ScopedHome>(*home);
  }

  // Creates and connects a client. A failure at either step is recorded as non-fatal and null is
  // returned, so callers can ASSERT on the pointer. The sshd log is attached to connect failures.
  std::unique_ptr<SSHClient> connect(const store::Connection& c) {
    auto client = SSHClient::NewSSHClient(c);
    EXPECT_TRUE(client.has_value()) << client.error().message;
    if (!client) return nullptr;
    auto st = (*client)->Connect();
    EXPECT_TRUE(st.has_value()) << st.error().message << "\n" << server->log();
    if (!st) return nullptr;
    return std::move(*client);
  }
  // Overload for the fixture's own authorised user.
  std::unique_ptr<SSHClient> connect() { return connect(server->connection(user)); }

  std::unique_ptr<SshdServer> server;
  std::string user;
  std::unique_ptr<ClientHome> home;
  // Members are destroyed in reverse order of declaration, so env goes before the home it points
  // at and the server stops last.
  std::unique_ptr<ScopedHome> env;
};

// ---------------------------------------------------------------------------
// Authentication

TEST_F(SshdTest, KeyFileAuthenticationRunsCommandsAndClosesCleanly) {
  // The count is taken outside the inner scope so the client is destroyed before the second count.
  int fdsBefore = openFdCount();
  {
    auto c = connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->addr(), "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(c->network(), "tcp");
    auto [r, err] = c->Run("id -un");
    EXPECT_FALSE(err) << err->message;
    EXPECT_EQ(r.output, user);
    EXPECT_EQ(r.command, "id -un");
    EXPECT_GT(r.duration.count(), 0);
    // Close succeeds both times. A later Run reports "not connected" and does not reconnect.
    EXPECT_TRUE(c->Close());
    EXPECT_TRUE(c->Close());  // a second close is harmless
    auto [r2, err2] = c->Run("true");
    ASSERT_TRUE(err2);
    EXPECT_EQ(err2->message, "ssh client not connected");
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
  // The server must also report no remaining connection for the user.
  EXPECT_EQ(server->waitConnectionCount(user, 0), 0);
}

// The only authorised key belongs to a separate ClientHome and is loaded into the agent, so a
// successful run proves the agent was used and not the fixture's key files.
TEST_F(SshdTest, AgentAuthentication) {
  // The agent holds the only authorised key; the key files are not authorised.
  ClientHome other;
  SshAgent agent;
  agent.addKey(other.keyPath("id_ed25519"));
  std::string agentUser = server->addUser();
  server->authorizeKey(agentUser, other.publicKeys()[0]);
  agent.setEnv();
  int fdsBefore = openFdCount();
  {
    auto c = connect(server->connection(agentUser));
    ASSERT_TRUE(c);
    auto [r, err] = c->Run("echo via-agent");
    EXPECT_EQ(r.output, "via-agent");
  }
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// SSH_AUTH_SOCK names a socket that does not exist. Client creation and connect must still succeed
// with the key files.
TEST_F(SshdTest, UnreachableAgentSocketIsSkipped) {
  ::setenv("SSH_AUTH_SOCK", (home->home() + "/no-agent.sock").c_str(), 1);
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Run("echo ok").first.output, "ok");
}

// id_ed25519 is replaced by a passphrase-protected key, and the new user authorises only the RSA
// public key at index 1. A working run shows the encrypted key was passed over and id_rsa was
// still offered.
TEST_F(SshdTest, EncryptedEd25519IsSkippedAndRsaOffered) {
  home->generateKey("id_ed25519", "ed25519", "secret passphrase");
  std::string rsaUser = server->addUser();
  server->authorizeKey(rsaUser, home->publicKeys()[1]);  // id_rsa only
  auto c = connect(server->connection(rsaUser));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Run("echo rsa").first.output, "rsa");
}

// An unparsable id_rsa makes NewSSHClient fail even with a usable agent, and the error names the
// file.
TEST_F(SshdTest, GarbageRsaKeyFailsCreationEvenWithAgent) {
  SshAgent agent;
  agent.addKey(home->keyPath("id_ed25519"));
  agent.setEnv();
  writeFile(home->keyPath("id_rsa"), "this is not a key\n", 0600);
  auto c = SSHClient::NewSSHClient(server->connection(user));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "parse private key " + home->keyPath("id_rsa") + ": ssh: no key found");
}

// With both default key files removed and no agent set up by this test, creation fails before any
// dial.
TEST_F(SshdTest, NoAgentAndNoKeys) {
  std::filesystem::remove(home->keyPath("id_ed25519"));
  std::filesystem::remove(home->keyPath("id_rsa"));
  auto c = SSHClient::NewSSHClient(server->connection(user));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "no ssh auth methods available");
}

// The user exists but has no authorised keys, so NewSSHClient succeeds and Connect fails in the
// handshake. The client stays unconnected, and resetting it must bring the descriptor count back
// to its start.
TEST_F(SshdTest, UnauthorisedKeysFailConnect) {
  std::string stranger = server->addUser();  // no authorised keys
  int fdsBefore = openFdCount();
  auto c = SSHClient::NewSSHClient(server->connection(stranger));
  ASSERT_TRUE(c.has_value());
  auto st = (*c)->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("ssh: handshake failed: ")) << st.error().message;
  auto [r, err] = (*c)->Run("true");
  EXPECT_EQ(err->message, "ssh client not connected");
  c->reset();
  EXPECT_EQ(openFdCount(), fdsBefore);
}

// Root is authorised with the fixture's keys first, because an empty username is filled in as
// root.
TEST_F(SshdTest, EmptyUsernameIsRoot) {
  server->authorize("root", *home);
  auto conn = server->connection(user);
  conn.username = "";
  auto c = connect(conn);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user(), "root");
  EXPECT_EQ(c->Run("id -un").first.output, "root");
}

TEST_F(SshdTest, DialErrorsAndAddressForms) {
  auto conn = server->connection(user);
  // Port 0 stands for the default port, so the address shows 22.
  conn.port = 0;
  auto c = SSHClient::NewSSHClient(conn);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->addr(), "127.0.0.1:22");

  // A port where nothing listens.
  server->stop();
  // The stopped server's old port is reused, so the dial is refused and the message has the form
  // "dial <network> <address>: ...".
  conn.port = server->port();
  c = SSHClient::NewSSHClient(conn);
  auto st = (*c)->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(server->port()) + ": connect: Connection refused");

  // IPv4 only: an IPv6 literal cannot be reached.
  conn.host = "::1";
  // forceIPv4 switches the network to tcp4, so an IPv6 literal cannot be dialled.
  conn.forceIPv4 = true;
  c = SSHClient::NewSSHClient(conn);
  EXPECT_EQ((*c)->network(), "tcp4");
  st = (*c)->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("dial tcp4 ::1:")) << st.error().message;
}

// ---------------------------------------------------------------------------
// Host keys

TEST_F(SshdTest, KnownHostsTrustOnFirstUseThenMatchThenRefuseChanged) {
  // Trust on first use: with no known_hosts, the first connect writes one "[host]:port key" line
  // with mode 0600. The second connect matches and appends nothing. After the server's host keys
  // change, Connect is refused with a mismatch and the file stays as it was.
  std::string kh = home->knownHostsPath();
  std::filesystem::remove_all(home->sshDir() + "/known_hosts");
  ASSERT_TRUE(connect());
  std::string first = readFile(kh);
  std::string hostKey = server->hostPublicKeys()[0];
  EXPECT_EQ(first, "[127.0.0.1]:" + std::to_string(server->port()) + " " + hostKey + "\n");
  // Only the permission bits are compared, so a regular file's mode 0100600 masked with 0777 gives
  // 0600.
  struct stat st {};
  ASSERT_EQ(::stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_TRUE(connect());
  EXPECT_EQ(readFile(kh), first);  // matched, nothing appended

  server->rotateHostKeys();
  auto c = SSHClient::NewSSHClient(server->connection(user));
  ASSERT_TRUE(c.has_value());
  auto refused = (*c)->Connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "ssh: handshake failed: knownhosts: key mismatch");
  EXPECT_EQ(readFile(kh), first);
}

// known_hosts stores the bare host for port 22 and "[host]:port" for other ports. A host name is
// stored as typed, not as the address it resolved to.
TEST_F(SshdTest, KnownHostsNamesForPort22AndHostNames) {
  // Port 22 on a loopback address of this process's own: the bare host.
  int pid = ::getpid();
  // Picks a loopback address from the pid's low 16 bits so concurrent test processes rarely clash
  // on port 22. A zero last octet becomes 1, so pid 4352 gives 127.3.17.1.
  std::string addr = "127.3." + std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255 ? pid & 255 : 1);
  std::unique_ptr<SshdServer> on22;
  try {
    SshdOptions o;
    o.hosts = {addr};
    o.port = 22;
    on22 = SshdServer::start(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 22 not available here: " << e.what();
  }
  std::string u = on22->addUser();
  on22->authorize(u, *home);
  auto conn = on22->connection(u);
  conn.port = 0;  // the default port
  ASSERT_TRUE(connect(conn));
  EXPECT_EQ(readFile(home->knownHostsPath()), addr + " " + on22->hostPublicKeys()[0] + "\n");

  // A host name (either address family may answer) is recorded as given.
  std::filesystem::remove(home->knownHostsPath());
  conn = server->connection(user);
  conn.host = "localhost";
  ASSERT_TRUE(connect(conn));
  EXPECT_EQ(readFile(home->knownHostsPath()),
            "[localhost]:" + std::to_string(server->port()) + " " + server->hostPublicKeys()[0] + "\n");
}

// The server holds ed25519 and rsa host keys, but only the rsa key is recorded. The client must
// ask for the recorded key type, so the host counts as known and the file is unchanged.
TEST_F(SshdTest, RecordedKeyTypeIsTheOneNegotiated) {
  // A server with two host keys whose RSA key alone is recorded: the
  // handshake asks for the recorded type, so the host is known, not changed.
  SshdOptions o;
  o.hostKeyTypes = {"ed25519", "rsa"};
  auto two = SshdServer::start(o);
  std::string u = two->addUser();
  two->authorize(u, *home);
  std::string name = "[127.0.0.1]:" + std::to_string(two->port());
  std::string rsa = two->hostPublicKeys()[1];
  ASSERT_TRUE(rsa.starts_with("ssh-rsa "));
  std::string kh = name + " " + rsa + "\n";
  writeFile(home->knownHostsPath(), kh, 0600);
  ASSERT_TRUE(connect(two->connection(u)));
  EXPECT_EQ(readFile(home->knownHostsPath()), kh);
}

// A salted "|1|" entry made by ssh-keygen -H must still match. An @revoked line for the same key
// with a wildcard host refuses the connection. A line with bad base64 fails NewSSHClient, and the
// message gives the file and line number.
TEST_F(SshdTest, KnownHostsHashedAndRevokedEntries) {
  std::string kh = home->knownHostsPath();
  std::string name = "[127.0.0.1]:" + std::to_string(server->port());
  std::string hostKey = server->hostPublicKeys()[0];
  // A hashed entry written by ssh-keygen -H matches without an append.
  writeFile(kh, "# comment\n\n" + name + " " + hostKey + "\n", 0600);
  ASSERT_EQ(runProgram({"ssh-keygen", "-q", "-H", "-f", kh}), 0);
  std::string hashed = readFile(kh);
  ASSERT_NE(hashed.find("|1|"), std::string::npos);
  ASSERT_TRUE(connect());
  EXPECT_EQ(readFile(kh), hashed);

  // The same key marked revoked is refused, the file untouched.
  std::string revoked = hashed + "@revoked * " + hostKey + "\n";
  writeFile(kh, revoked, 0600);
  auto c = SSHClient::NewSSHClient(server->connection(user));
  ASSERT_TRUE(c.has_value());
  auto st = (*c)->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "ssh: handshake failed: knownhosts: key is revoked");
  EXPECT_EQ(readFile(kh), revoked);

  // A malformed file fails client creation.
  writeFile(kh, name + " ssh-ed25519 !!!notbase64\n", 0600);
  auto bad = SSHClient::NewSSHClient(server->connection(user));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "knownhosts: " + kh + ":1: illegal base64 data");
}

// ---------------------------------------------------------------------------
// The shell runner

TEST_F(SshdTest, OutputShapes) {
  auto c = connect();
  ASSERT_TRUE(c);
  // Expected output has CRLF turned into LF and trailing newlines trimmed, while leading spaces
  // and inner blank lines are kept. stderr is merged with stdout in order, and printf-style
  // characters pass through as plain text.
  struct Case {
    std::string command;
    std::string output;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"printf 'no newline'", "no newline", 0},
      {"printf 'a\\r\\nb\\r\\n'", "a\nb", 0},
      {"printf '  lead\\n\\ninner\\n\\n\\n'", "  lead\n\ninner", 0},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2", 0},
      {"echo partial; exit 3", "partial", 3},
      {"true", "", 0},
      {"cat", "", 0},  // reads /dev/null, not the shell's input
      {"echo 100%d %s", "100%d %s", 0},
      {"docker ps", "fake-docker ps", 0},  // the login profile's PATH
  };
  // The fake tool is installed before any case runs, so the last case can show that commands
  // resolve through the user's login setup.
  server->installTool(user, "docker", "echo fake-docker \"$@\"\n");
  for (const auto& tc : cases) {
    auto [r, err] = c->Run(tc.command);
    EXPECT_EQ(r.output, tc.output) << tc.command;
    EXPECT_EQ(r.exitCode, tc.exitCode) << tc.command;
    EXPECT_EQ(r.command, tc.command);
    // A non-zero exit still returns the output and the code, together with an error that names the
    // code.
    if (tc.exitCode == 0) {
      EXPECT_FALSE(err) << tc.command << ": " << err->message;
    } else {
      ASSERT_TRUE(err) << tc.command;
      EXPECT_EQ(err->message, "command failed with exit code " + std::to_string(tc.exitCode));
    }
    // Banner text printed by the login profile must never leak into a command's output.
    EXPECT_EQ(r.output.find(kBannerStdout), std::string::npos);
    EXPECT_EQ(r.output.find(kBannerStderr), std::string::npos);
  }
  // All nine commands must share a single remote session.
  EXPECT_EQ(server->sessionCount(user), 1);  // one shell for every command
}

// Each command runs in a subshell of one persistent login shell. A cd, variables or exit in one
// command leave the next untouched. The priming marker must appear exactly once in the DEBUG-trap
// log across all the runs.
TEST_F(SshdTest, SubshellsKeepNoStateAndPrimeOnce) {
  // Log every command the login shell runs at its top level.
  server->setProfile(user, std::string("echo ") + kBannerStdout + "\n" +
                               "trap 'echo \"$BASH_COMMAND\" >> ~/commands.log' DEBUG\n"
                               "export PATH=\"$HOME/fake-bin:$PATH\"\n");
  auto c = connect();
  ASSERT_TRUE(c);
  // .second is the error, so false means the command succeeded.
  EXPECT_FALSE(c->Run("cd /tmp; X=1; export Y=2").second);
  EXPECT_EQ(c->Run("pwd").first.output, server->userHome(user));
  EXPECT_EQ(c->Run("echo \"[$X$Y]\"").first.output, "[]");
  // exit 7 ends only the subshell, so the next command runs on the same shell.
  auto [r, err] = c->Run("exit 7");
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(c->Run("echo still-here").first.output, "still-here");
  c->Close();
  std::string log = readFile(server->userHome(user) + "/commands.log");
  size_t primes = 0;
  // Counts occurrences by restarting the search one character past each hit.
  for (size_t p = log.find("__PB_READY__"); p != std::string::npos; p = log.find("__PB_READY__", p + 1)) ++primes;
  EXPECT_EQ(primes, 1u) << log;
}

// A 1000 ms deadline keeps the output produced before it, drops the stale line and returns well
// before the 3-second sleep ends. The stalled shell is discarded, so the next Run opens a fresh
// one and the server again shows one session.
TEST_F(SshdTest, DeadlineDropsTheShellAndNextRunStartsFresh) {
  auto c = connect();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Run("true").second);  // the shell is up and primed
  auto t0 = std::chrono::steady_clock::now();
  auto [r, err] = c->Run("echo before; sleep 3; echo stale", RunOptions{1000ms});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "command timed out after 1s");
  EXPECT_EQ(r.output, "before");
  EXPECT_LT(took, 2500ms);
  auto [r2, err2] = c->Run("echo fresh");
  EXPECT_FALSE(err2);
  EXPECT_EQ(r2.output, "fresh");
  EXPECT_EQ(server->waitSessionCount(user, 1), 1);  // the stalled shell is gone

  // No deadline: a command may stay silent as long as it likes.
  auto [r3, err3] = c->Run("sleep 1; echo done", RunOptions{0ms});
  EXPECT_FALSE(err3);
  EXPECT_EQ(r3.output, "done");
}

// Four threads share one client and each must get only its own output, which shows their runs on
// the shared shell do not interleave.
TEST_F(SshdTest, ConcurrentRunsOnOneClientAreSerialised) {
  auto c = connect();
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { outputs[i] = c->Run("sleep 0.1; echo t" + std::to_string(i)).first.output; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[i], "t" + std::to_string(i));
}

// About 3 MB of x characters, a newline and 20000 numbered lines must arrive intact. The final
// check shows nothing was cut and only the trailing newline was trimmed.
TEST_F(SshdTest, LargeOutputComesBackWhole) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("head -c 3000000 /dev/zero | tr '\\0' x; echo; seq 1 20000");
  ASSERT_FALSE(err) << err->message;
  ASSERT_GT(r.output.size(), 3000000u);
  EXPECT_EQ(r.output.substr(0, 3000000), std::string(3000000, 'x'));
  EXPECT_TRUE(r.output.ends_with("\n19999\n20000"));
}

}  // namespace
}  // namespace corvelle::ssh
