// Checks the harness with the system OpenSSH client, so that tests built on it
// fail for their own reasons, not the harness's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/sshd_harness.hpp"

namespace corvelle::testsupport {
namespace {

std::vector<std::string> sshArgs(const SshdServer& s, const ClientHome& h, const std::string& user, int index = 0) {
  return {"ssh", "-F", "/dev/null", "-i", h.keyPath("id_ed25519"), "-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
          "-p", std::to_string(s.port()), user + "@" + s.host(index)};
}

TEST(SshdHarness, ExecShellBannerToolsAndCleanup) {
  if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  std::string user;
  {
    auto server = SshdServer::start([] { SshdOptions o; o.addresses = 2; return o; }());
    user = server->addUser();
    ClientHome home;
    server->authorize(user, home);
    server->installTool(user, "docker", "echo fake-docker \"$@\"\n");

    auto args = sshArgs(*server, home, user, 1);
    args.push_back("echo exec-ok");
    std::string out;
    ASSERT_EQ(runProgram(args, &out), 0) << out << server->log();
    EXPECT_EQ(out, "exec-ok\n");

    // Shell request without a terminal: the login profile runs.
    std::string script = home.home() + "/script";
    writeFile(script, "docker ps\n");
    auto shell = sshArgs(*server, home, user);
    shell.insert(shell.begin() + 1, "-T");
    std::string cmd;
    for (auto& a : shell) cmd += "'" + a + "' ";
    out.clear();
    ASSERT_EQ(runProgram({"sh", "-c", cmd + "< " + script}, &out), 0) << out;
    EXPECT_NE(out.find(kBannerStdout), std::string::npos) << out;
    EXPECT_NE(out.find(kBannerStderr), std::string::npos) << out;
    EXPECT_NE(out.find("fake-docker ps"), std::string::npos) << out;

    // A running session is seen on the server side, and gone afterwards. The
    // earlier sessions' sshd processes may still be ending, so let them go first.
    ASSERT_EQ(server->waitConnectionCount(user, 0), 0);
    auto sleeper = sshArgs(*server, home, user);
    sleeper.push_back("sleep 3");
    std::thread t([&] { runProgram(sleeper); });
    EXPECT_EQ(server->waitSessionCount(user, 1), 1);
    EXPECT_EQ(server->waitConnectionCount(user, 1), 1);
    t.join();
    EXPECT_EQ(server->waitConnectionCount(user, 0), 0);

    // A rotated host key differs from the old one.
    auto before = server->hostPublicKeys();
    server->rotateHostKeys();
    EXPECT_NE(before, server->hostPublicKeys());
    out.clear();
    args.back() = "true";
    EXPECT_EQ(runProgram(args, &out), 0) << out;
  }
  EXPECT_EQ(getpwnam(user.c_str()), nullptr);
}

}  // namespace
}  // namespace corvelle::testsupport
