/*
 * Tests the service probes. parseServiceList turns systemctl-style listings into unit names, and
 * probeServices runs the running-state and failed-state commands through a ScriptedRunner,
 * recording both in that order. probeFailedServiceLogs runs one journalctl lookup per name.
 * failedServiceLogCommand builds each lookup with the unit name quoted as a single shell word.
 * Lists use std::optional, so "no list" (nullopt) stays distinct from an empty one.
 */
#include "probe/ssh_command_services.hpp"

#include <gtest/gtest.h>

#include "scripted_runner.hpp"

namespace corvelle::probe {
namespace {

using testing::commandsOf;
using testing::ScriptedRunner;
using Names = std::optional<std::vector<std::string>>;

// Takes the first word of each non-blank line and drops a leading ● or ○ mark. It removes one
// trailing ".service" and keeps other unit kinds whole. A result with no names at all is nullopt.
TEST(ParseServiceList, Table) {
  struct Case {
    const char* name;
    std::string text;
    Names want;
  };
  const Case cases[] = {
      {"plain lines", "ssh.service loaded active running OpenBSD Secure Shell server\n"
                      "cron.service loaded active running Regular background program processing daemon\n",
       std::vector<std::string>{"ssh", "cron"}},
      {"black circle mark", "\u25CF nginx.service loaded failed failed A high performance web server\n",
       std::vector<std::string>{"nginx"}},
      {"white circle mark", "\u25CB foo.service loaded inactive dead Foo\n", std::vector<std::string>{"foo"}},
      {"mark alone", "\u25CF\n", std::nullopt},
      {"other unit kind stays whole", "tmp.mount loaded active mounted /tmp\n", std::vector<std::string>{"tmp.mount"}},
      {"duplicates kept, CRLF and blank lines", "a.service x\r\n\r\n   \na.service y\r\n",
       std::vector<std::string>{"a", "a"}},
      {"empty output is no list", "", std::nullopt},
      {"blank output is no list", "  \n\t\n", std::nullopt},
      {"escaped unit name", "dev-disk-by\\x2dlabel.service loaded active\n",
       std::vector<std::string>{"dev-disk-by\\x2dlabel"}},
      {"only .service suffix removed once", ".service.service x\n", std::vector<std::string>{".service"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServiceList(c.text), c.want) << c.name;
}

TEST(ProbeServices, BothListsAndRecordsInOrder) {
  ScriptedRunner r;
  r.on(kRunningServicesCommand, "nginx.service loaded active running nginx\n")
      .on(kFailedServicesCommand, "\u25CF a.service loaded failed failed A\n");
  auto c = probeServices(r);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.value.running, (Names{{"nginx"}}));
  EXPECT_EQ(c.value.failed, (Names{{"a"}}));
  EXPECT_EQ(commandsOf(c.commands), (std::vector<std::string>{kRunningServicesCommand, kFailedServicesCommand}));
}

// A failing failed-state command just yields no failed list. Only the running command's failure
// becomes the probe's error.
TEST(ProbeServices, FailureCombinations) {
  {
    // Only the failed-state command fails: running list kept, no failed list, no error.
    ScriptedRunner r;
    r.on(kRunningServicesCommand, "x.service a b\n").on(kFailedServicesCommand, "boom", 1);
    auto c = probeServices(r);
    EXPECT_FALSE(c.error);
    EXPECT_EQ(c.value.running, (Names{{"x"}}));
    EXPECT_EQ(c.value.failed, std::nullopt);
  }
  {
    // Running command fails but printed part of its list: still parsed.
    ScriptedRunner r;
    // A nonzero exit still has its output parsed, so a partial list is kept.
    r.on(kRunningServicesCommand, "x.service a b\n", 1).on(kFailedServicesCommand, "");
    auto c = probeServices(r);
    EXPECT_FALSE(c.error);
    EXPECT_EQ(c.value.running, (Names{{"x"}}));
    EXPECT_EQ(c.value.failed, std::nullopt);  // empty output: no list
  }
  {
    // Both fail: no lists, both records, the running command's error.
    ScriptedRunner r;
    r.on(kRunningServicesCommand, "System has not been booted with systemd", 1)
        .on(kFailedServicesCommand, "x", 3);
    auto c = probeServices(r);
    ASSERT_TRUE(c.error);
    // The running command's error is reported even though the failed-state command also failed,
    // with code 3.
    EXPECT_EQ(c.error->message, "command failed with exit code 1");
    EXPECT_EQ(c.value.running, std::nullopt);
    EXPECT_EQ(c.value.failed, std::nullopt);
    EXPECT_EQ(c.commands.size(), 2u);
  }
}

// Empty names are skipped and duplicates run again, but the map keeps one entry per name. Output
// is trimmed, and a failed lookup is stored as text under its name rather than raised as an error.
TEST(ProbeFailedServiceLogs, OneLookupPerNameWithErrorsAsValues) {
  ScriptedRunner r;
  r.on(failedServiceLogCommand("a"), "\n  line 1\nline 2  \n")
      .on(failedServiceLogCommand("b"), "-- No entries --\n")
      .on(failedServiceLogCommand("c"), "oops", 1);
  auto c = probeFailedServiceLogs(r, Names{{"a", "", "b", "c", "a"}});
  EXPECT_FALSE(c.error);
  EXPECT_EQ(commandsOf(c.commands),
            (std::vector<std::string>{failedServiceLogCommand("a"), failedServiceLogCommand("b"),
                                      failedServiceLogCommand("c"), failedServiceLogCommand("a")}));
  EXPECT_EQ(c.value.size(), 3u);
  EXPECT_EQ(c.value["a"], "line 1\nline 2");
  EXPECT_EQ(c.value["b"], "-- No entries --");
  EXPECT_EQ(c.value["c"], "journalctl failed: command failed with exit code 1");
}

TEST(ProbeFailedServiceLogs, NoNamesRunNothing) {
  ScriptedRunner r;
  EXPECT_TRUE(probeFailedServiceLogs(r, std::nullopt).value.empty());
  EXPECT_TRUE(probeFailedServiceLogs(r, Names{std::vector<std::string>{}}).value.empty());
  // Neither nullopt nor an empty list runs any command.
  EXPECT_TRUE(r.ran.empty());
}

TEST(ProbeFailedServiceLogs, UnitNameIsOneShellWord) {
  EXPECT_EQ(failedServiceLogCommand("nginx"), "journalctl -u 'nginx' -n 20 --no-pager --no-hostname");
  EXPECT_EQ(failedServiceLogCommand("x;touch /tmp/pwned"),
            "journalctl -u 'x;touch /tmp/pwned' -n 20 --no-pager --no-hostname");
  // A single quote inside the name becomes '\'': close the quote, add an escaped quote, reopen.
  // The name stays one word, and a ';' inside the quotes cannot end the command.
  EXPECT_EQ(failedServiceLogCommand("a'b"), "journalctl -u 'a'\\''b' -n 20 --no-pager --no-hostname");
}

}  // namespace
}  // namespace corvelle::probe
