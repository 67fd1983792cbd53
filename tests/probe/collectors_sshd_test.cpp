// The service, workload, updates and SELinux collectors through a real remote
// shell, with fake tools that print what real servers print — and what a
// hostile server could print.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_selinux.hpp"
#include "probe/ssh_command_services.hpp"
#include "probe/ssh_command_updates.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::probe {
namespace {

using namespace corvelle::testsupport;

// Existence is checked with stat so the tests can prove an injected touch never ran.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Skipped unless sshd can be run. Otherwise it starts a real sshd, adds a user, authorizes a fresh
// client home for that user, and connects as that user, so collectors run through an actual remote
// shell.
class CollectorsSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    server = SshdServer::start();
    user = server->addUser();
    home = std::make_unique<ClientHome>();
    server->authorize(user, *home);
    env = std::make_unique<ScopedHome>(*home);
    dir = std::make_unique<TempDir>("corvelle-probe2");
    // The directory is made world-writable because the fake tools run as the remote user and write
    // marker and argument files there.
    runProgram({"chmod", "777", dir->path()});
  }
  void TearDown() override {
    // Close's result is discarded. Only a test that called connect() has a client to close.
    if (client) (void)client->Close();
  }
  ssh::SSHClient& connect() {
    auto c = ssh::SSHClient::NewSSHClient(server->connection(user));
    if (!c) throw std::runtime_error(c.error().message);
    client = std::move(*c);
    auto st = client->Connect();
    // The sshd log is appended so a failed connection shows the server's side of the failure.
    if (!st) throw std::runtime_error(st.error().message + "\n" + server->log());
    return *client;
  }
  // Installs a shell script that the remote user's shell finds under `name`, standing in for the
  // real tool.
  void tool(const std::string& name, const std::string& body) { server->installTool(user, name, body); }

  std::unique_ptr<SshdServer> server;
  std::string user;
  std::unique_ptr<ClientHome> home;
  std::unique_ptr<ScopedHome> env;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ssh::SSHClient> client;
};

TEST_F(CollectorsSshdTest, ServicesAndJournalsWithHostileUnitNames) {
  std::string pwned = dir->path() + "/pwned";
  std::string args = dir->path() + "/journal-args";
  // Names a hostile server could list; each must reach journalctl as one word.
  const std::string hostile = "x;touch${IFS}" + pwned + ";";
  // This name would run touch through command substitution if it reached the remote shell unquoted
  // inside double quotes.
  const std::string subst = "y$(touch${IFS}" + pwned + ")";
  // Fake systemctl answers the running query with two units and the failed query with four lines.
  // The failed lines include one with a byte prefix, two units carrying the hostile names, and one
  // line whose name contains a blank.
  tool("systemctl",
       "case \"$*\" in\n"
       "*--state=running*) printf 'nginx.service loaded active running nginx\\nhttpd.service loaded active running A\\n';;\n"
       "*--state=failed*) printf '\\342\\227\\217 a.service loaded failed failed A\\n"
       "%s.service loaded failed failed X\\n%s loaded failed failed Y\\nx;touch /tmp/pwned.service loaded failed\\n' "
       "'" + hostile + "' '" + subst + "';;\n"
       "esac\n");
  // Fake journalctl appends every argument followed by "|", writing one line per call. It answers
  // "-- No entries --" for unit a and "log of NAME" for all others.
  tool("journalctl", "printf '%s|' \"$@\" >> " + args + "; echo >> " + args + "\n"
                     "[ \"$2\" = a ] && { echo '-- No entries --'; exit 0; }\necho \"log of $2\"\n");
  auto& c = connect();
  auto s = probeServices(c);
  ASSERT_FALSE(s.error) << s.error->message;
  EXPECT_EQ(s.value.running, (std::optional<std::vector<std::string>>{{"nginx", "httpd"}}));
  // The ".service" suffix is dropped, the leading prefix is skipped, and the last line's name
  // stops at its first blank, giving "x;touch".
  std::vector<std::string> failed = {"a", hostile, subst, "x;touch"};
  EXPECT_EQ(s.value.failed, std::optional(failed));

  auto logs = probeFailedServiceLogs(c, s.value.failed);
  // There is one journalctl command per failed unit, four in all.
  ASSERT_EQ(logs.commands.size(), 4u);
  EXPECT_EQ(logs.value["a"], "-- No entries --");
  EXPECT_EQ(logs.value[hostile], "log of " + hostile);
  EXPECT_EQ(logs.value[subst], "log of " + subst);
  EXPECT_EQ(logs.value["x;touch"], "log of x;touch");
  EXPECT_FALSE(exists(pwned));
  EXPECT_FALSE(exists("/tmp/pwned"));
  // Each call received exactly six arguments with the unit name intact, which proves no name was
  // split or expanded.
  EXPECT_EQ(readFile(args), "-u|a|-n|20|--no-pager|--no-hostname|\n-u|" + hostile + "|-n|20|--no-pager|--no-hostname|\n-u|" +
                                subst + "|-n|20|--no-pager|--no-hostname|\n-u|x;touch|-n|20|--no-pager|--no-hostname|\n");
}

// When systemctl fails, the result carries an error and no running list, and two commands are
// still recorded.
TEST_F(CollectorsSshdTest, NoSystemdIsAnError) {
  tool("systemctl", "echo 'System has not been booted with systemd as init system (PID 1). Can'\"'\"'t operate.' >&2; exit 1\n");
  auto s = probeServices(connect());
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.value.running, std::nullopt);
  EXPECT_EQ(s.commands.size(), 2u);
}

TEST_F(CollectorsSshdTest, VirshDomainsWithQuotesAndSpaces) {
  std::string pwned = dir->path() + "/pwned-vm";
  std::string args = dir->path() + "/virsh-args";
  // This is the name the collector must recover from the listing and pass unchanged to the
  // per-domain query.
  const std::string quoted = "it's\"$(touch${IFS}" + pwned + ")\"`id`";
  // Fake virsh prints a domain table for "list". For any other subcommand it logs its second
  // argument and reports 2 CPUs, with "Max memory" set to the argument count.
  tool("virsh",
       "if [ \"$1\" = list ]; then\n"
       " echo ' Id   Name      State'\n echo '-----------------------'\n"
       " echo ' 1    web       running'\n echo ' 2    db        paused'\n"
       " echo ' -    old       shut off'\n echo ' 3    going     in shutdown'\n"
       " printf ' 4    %s    idle\\n' '" + std::string("it'\"'\"'s\"$(touch${IFS}") + pwned + ")\"`id`'\n"
       " echo ' 5    my vm     running'\n"
       " exit 0\nfi\n"
       "printf '%s\\n' \"$2\" >> " + args + "\n"
       "echo 'CPU(s):         2'\necho \"Max memory:     $#\"\n");
  auto v = probeVirtualMachines(connect());
  ASSERT_FALSE(v.error) << v.error->message;
  // Only the list command is recorded, even though the per-domain queries also run.
  ASSERT_EQ(v.commands.size(), 1u);
  ASSERT_TRUE(v.value.list);
  std::map<std::string, VirtualMachine> byName;
  for (auto& vm : *v.value.list) byName[vm.name] = vm;
  // Six names are expected: web, db, old, going, the quoted one, and "my". A name with a blank is
  // cut at its first word.
  EXPECT_EQ(byName.size(), 6u);
  EXPECT_EQ(byName["web"].state, "running");
  EXPECT_EQ(byName["db"].state, "paused");
  EXPECT_EQ(byName["old"].state, "shut off");
  // "in shutdown" is reported as "shut off".
  EXPECT_EQ(byName["going"].state, "shut off");
  ASSERT_TRUE(byName.count(quoted)) << readFile(args);
  // virsh's "idle" is reported as "running".
  EXPECT_EQ(byName[quoted].state, "running");
  EXPECT_EQ(byName[quoted].vcpus, 2);
  EXPECT_EQ(byName[quoted].memory, "2");  // "dominfo" and the name: two arguments
  EXPECT_EQ(byName["my"].state, "running");
  // Three domains count as running: web, the quoted one (idle) and my.
  EXPECT_EQ(v.value.running, 3);
  EXPECT_FALSE(exists(pwned));
  EXPECT_NE(readFile(args).find(quoted + "\n"), std::string::npos);
}

TEST_F(CollectorsSshdTest, DockerAndWebsites) {
  tool("docker", "[ \"$1\" = ps ] || exit 1\n"
                 "echo 'abc|nginx:1.25|web|Up 3 hours|0.0.0.0:80->80/tcp'\necho 'def|redis'\n");
  std::string names = "server_name";
  // 10000 names that repeat modulo 5000 check that duplicates are dropped across a very long
  // server_name line.
  for (int i = 0; i < 10000; ++i) names += " n" + std::to_string(i % 5000);
  writeFile(dir->path() + "/nginx.conf",
            "# configuration file /etc/nginx/nginx.conf:\n  server_names_hash_bucket_size 64;\n"
            "server {\n  server_name shared.test _;\n  # server_name old.test;\n}\n" + names + ";\n");
  tool("nginx", "[ \"$1\" = -T ] || exit 1\ncat " + dir->path() + "/nginx.conf\n");
  // apachectl fails, so the apache site seen below must come from the httpd fallback.
  tool("apachectl", "exit 1\n");
  tool("httpd", "echo '*:80 is a NameVirtualHost'\necho '  port 80 namevhost shared.test (/etc/httpd/x.conf:1)'\n");
  auto& c = connect();
  auto d = probeDockerContainers(c);
  ASSERT_FALSE(d.error);
  ASSERT_TRUE(d.value);
  EXPECT_EQ(d.value->at(1), (Container{"def", "", "redis", "", ""}));

  auto w = probeWebsites(c, "both");
  ASSERT_FALSE(w.error);
  ASSERT_TRUE(w.value);
  // The expected 5002 entries are shared.test and 5000 distinct n-names from nginx, plus
  // shared.test from apache. The "_" name, the commented-out server_name and
  // server_names_hash_bucket_size add nothing.
  EXPECT_EQ(w.value->size(), 5002u);
  EXPECT_EQ(w.value->front(), (Website{"shared.test", "nginx"}));
  EXPECT_EQ(w.value->back(), (Website{"shared.test", "apache"}));
  EXPECT_EQ(w.commands.size(), 2u);
}

TEST_F(CollectorsSshdTest, UpdatesSummaryOnThisDebianFamilyShell) {
  // Fake apt lists two upgradable packages, one of them from a "-security" suite, so the expected
  // totals are 2 and 1.
  tool("apt", "echo 'Listing... Done'\n"
              "echo 'openssl/bookworm-security 3.0.11-1~deb12u2 amd64 [upgradable from: 3.0.11-1~deb12u1]'\n"
              "echo 'curl/bookworm 7.88.1-10+deb12u5 amd64 [upgradable from: 7.88.1-10+deb12u4]'\n");
  auto s = probeUpdatesSummary(connect(), "debian");
  ASSERT_FALSE(s.error) << s.error->message;
  EXPECT_EQ(s.value.total, 2);
  EXPECT_EQ(s.value.security, 1);
  // The sshd runs on this host, so the reboot flag mirrors the host's own marker file.
  EXPECT_EQ(s.value.rebootRequired, exists("/var/run/reboot-required"));
  EXPECT_EQ(s.commands.size(), 2u);
}

TEST_F(CollectorsSshdTest, SELinuxModeFallbacks) {
  auto& c = connect();
  auto none = probeSELinuxMode(c);
  ASSERT_FALSE(none.error);
  // Without getenforce the mode must be "disabled", unless the host has the selinuxfs enforce
  // file, in which case any mode is accepted.
  EXPECT_EQ(none.value.mode, exists("/sys/fs/selinux/enforce") ? none.value.mode : "disabled");
  tool("getenforce", "echo Permissive\n");
  auto p = probeSELinuxMode(c);
  // getenforce's "Permissive" is lowercased, and any answer from getenforce marks SELinux as
  // enabled.
  EXPECT_EQ(p.value.mode, "permissive");
  EXPECT_TRUE(p.value.enabled);
}

}  // namespace
}  // namespace corvelle::probe
