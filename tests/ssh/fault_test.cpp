// The client against a libssh test server staging faults that a real OpenSSH
// server cannot: every wait must end within its bound, with a clear error.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fault_server.hpp"
#include "ssh/ssh_client.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::ssh {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : env(home) {}

  std::unique_ptr<SSHClient> connect(FaultServer& s) {
    auto c = SSHClient::NewSSHClient(s.connection());
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    (*c)->setConnectTimeout(2s);
    auto st = (*c)->Connect();
    EXPECT_TRUE(st.has_value()) << st.error().message;
    if (!st) return nullptr;
    return std::move(*c);
  }

  testsupport::ClientHome home{testsupport::ClientHome::Options{true, false}};
  testsupport::ScopedHome env;
};

Reply shellReply(const std::string& cmd) {
  if (cmd == "mixed") {
    Reply r;
    r.chunks = {{false, "out1\n"}, {true, "err1\n"}, {false, "out2\n"}, {true, "err2"}};
    return r;
  }
  if (cmd == "stall") {
    Reply r = Reply::out("partial\n");
    r.then = Reply::Then::Stall;
    return r;
  }
  if (cmd == "drop") {
    Reply r = Reply::out("partial\nincomplete");
    r.then = Reply::Then::Drop;
    return r;
  }
  if (cmd == "big") return Reply::out(std::string(1 << 20, 'x') + "\n");
  if (cmd == "status") return Reply::out("oops\n", 42);
  return Reply::out(cmd + "\n");
}

TEST_F(FaultTest, ExecFallbackGivesRawOutputAndStatus) {
  FaultServer server(FaultServer::Mode::ExecOnly, [](const std::string& cmd) {
    if (cmd == "fail") return Reply::out("bad\r\n", 3);
    Reply r;
    r.chunks = {{false, "line1\r\nline2\n"}, {true, "warn\n"}, {false, "\n\n"}};
    return r;
  });
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("report");
  EXPECT_FALSE(err) << err->message;
  EXPECT_EQ(r.output, "line1\r\nline2\nwarn\n\n\n");
  EXPECT_EQ(r.command, "report");
  auto [r2, err2] = c->Run("fail");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message, "command failed: Process exited with status 3");
  EXPECT_EQ(r2.exitCode, 3);
  EXPECT_EQ(r2.output, "bad\r\n");
  EXPECT_EQ(server.execRequests(), 2);  // one session per command
}

TEST_F(FaultTest, StdoutAndStderrKeepArrivalOrder) {
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("mixed");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2");
  auto [r2, err2] = c->Run("status");
  EXPECT_EQ(r2.exitCode, 42);
  EXPECT_EQ(err2->message, "command failed with exit code 42");
  EXPECT_EQ(server.shellRequests(), 1);
}

TEST_F(FaultTest, MegabyteLineComesBackWhole) {
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("big");
  EXPECT_FALSE(err);
  EXPECT_EQ(r.output.size(), 1u << 20);
  EXPECT_EQ(r.output, std::string(1 << 20, 'x'));
  EXPECT_EQ(c->Run("after").first.output, "after");
}

TEST_F(FaultTest, SilentServerEndsConnectWithinTheBound) {
  FaultServer server(FaultServer::Mode::Silent, shellReply);
  auto c = SSHClient::NewSSHClient(server.connection());
  ASSERT_TRUE(c.has_value());
  (*c)->setConnectTimeout(700ms);
  auto t0 = Clock::now();
  auto st = (*c)->Connect();
  auto took = Clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "ssh: handshake failed: timed out after 700ms");
  EXPECT_LT(took, 2500ms);
}

TEST_F(FaultTest, StalledCommandTimesOutAndNextRunGetsFreshShell) {
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = connect(server);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Run("first").second);  // shell up and primed
  auto t0 = Clock::now();
  auto [r, err] = c->Run("stall", RunOptions{800ms});
  EXPECT_LT(Clock::now() - t0, 2500ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "command timed out after 800ms");
  EXPECT_EQ(r.output, "partial");
  EXPECT_EQ(r.command, "stall");
  auto [r2, err2] = c->Run("next");
  EXPECT_FALSE(err2);
  EXPECT_EQ(r2.output, "next");
  EXPECT_EQ(server.shellRequests(), 2);
}

TEST_F(FaultTest, StalledPrimingIsBoundedByTheDeadline) {
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  server.stallPriming(true);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("echo", RunOptions{300ms});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "command timed out after 300ms");
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(server.commands().empty());  // the command was never sent
}

TEST_F(FaultTest, DroppedConnectionEndsWaitsWithoutDeadline) {
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto t0 = Clock::now();
  auto [r, err] = c->Run("drop", RunOptions{0ms});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read shell output: EOF");
  EXPECT_EQ(r.output, "partial");  // the incomplete last line is dropped
  auto [r2, err2] = c->Run("again", RunOptions{0ms});
  EXPECT_TRUE(err2);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(c->Close());
}

TEST_F(FaultTest, StalledExecFallbackTimesOut) {
  FaultServer server(FaultServer::Mode::ExecOnly, shellReply);
  auto c = connect(server);
  ASSERT_TRUE(c);
  auto [r, err] = c->Run("stall", RunOptions{1000ms});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "command timed out after 1s");
  EXPECT_EQ(r.output, "partial\n");
}

TEST_F(FaultTest, AgentThatHangsUpFallsBackToKeyFiles) {
  // An "agent" that accepts and closes at once: writing to it must neither
  // kill the program with SIGPIPE nor stop the key files from being tried.
  testsupport::TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread hangup([lfd] {
    for (int i = 0; i < 1; ++i) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) ::close(fd);
    }
  });
  ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = connect(server);
  hangup.join();
  ::close(lfd);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Run("hello").first.output, "hello");
}

TEST_F(FaultTest, SilentAgentCannotHoldConnectPastTheBound) {
  // An agent that takes the request and never answers.
  testsupport::TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  int held = -1;
  std::thread silent([&] { held = ::accept(lfd, nullptr, nullptr); });
  ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
  FaultServer server(FaultServer::Mode::Shell, shellReply);
  auto c = SSHClient::NewSSHClient(server.connection());
  ASSERT_TRUE(c.has_value());
  (*c)->setConnectTimeout(1500ms);
  auto t0 = Clock::now();
  auto st = (*c)->Connect();
  auto took = Clock::now() - t0;
  silent.join();
  ::close(held);
  ::close(lfd);
  // The agent is given up at the bound; the key file may still get in.
  if (!st) {
    EXPECT_EQ(st.error().message, "ssh: handshake failed: timed out after 1500ms");
  }
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3500ms);
}

}  // namespace
}  // namespace corvelle::ssh
