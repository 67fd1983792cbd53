/*
 * Tests for the workload probes that list Docker containers, libvirt virtual machines and nginx or
 * Apache websites. Pure parsers get literal command output and are checked field by field. The
 * probe functions run against a ScriptedRunner, which answers each known command with canned
 * output and an exit code. Through it the tests check which commands a probe records and how a
 * non-zero exit becomes an error instead of a value. The last test fixes the JSON key names of the
 * three record types.
 */
#include <gtest/gtest.h>

#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"
#include "scripted_runner.hpp"

namespace corvelle::probe {
namespace {

using testing::commandsOf;
using testing::ScriptedRunner;

TEST(DockerContainers, Parse) {
  // Fields are separated by pipes in the order id|image|name|status|ports. A Container keeps them
  // as id, name, image, status, ports, so the second and third fields swap places. The blank line
  // is skipped. The short "def456|redis" row gets empty strings for its missing fields. In the
  // last row each field is trimmed of spaces and the trailing \r, and everything past the fourth
  // pipe stays in ports with its pipes, giving "p|q|r".
  std::string out =
      "abc123|nginx:1.25|web|Up 3 hours|0.0.0.0:80->80/tcp, :::80->80/tcp\n"
      "\n"
      "def456|redis\n"
      " f | i | n | s | p|q|r \r\n";
  auto got = parseDockerContainers(out);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (Container{"abc123", "web", "nginx:1.25", "Up 3 hours", "0.0.0.0:80->80/tcp, :::80->80/tcp"}));
  EXPECT_EQ((*got)[1], (Container{"def456", "", "redis", "", ""}));
  EXPECT_EQ((*got)[2], (Container{"f", "n", "i", "s", "p|q|r"}));
  // Output made only of whitespace lines gives nullopt rather than an empty list.
  EXPECT_EQ(parseDockerContainers("\n \n"), std::nullopt);
}

TEST(DockerContainers, ErrorMeansNoList) {
  ScriptedRunner r;
  // Exit code 1 counts as failure whatever the text says. The probe returns an error and no list,
  // yet still records the command it ran.
  r.on(kDockerContainersCommand, "Cannot connect to the Docker daemon", 1);
  auto c = probeDockerContainers(r);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.value, std::nullopt);
  EXPECT_EQ(commandsOf(c.commands), std::vector<std::string>{kDockerContainersCommand});
}

TEST(VirtualMachines, NormalizeState) {
  // The state is trimmed and lowercased, so " Running " matches. "idle" counts as running and
  // "paused" stays paused. Every other input here folds into "shut off": the spelling variants,
  // transitional and crash states, the empty string and pmsuspended.
  const std::pair<const char*, const char*> cases[] = {
      {"running", "running"},   {" Running ", "running"}, {"idle", "running"},       {"paused", "paused"},
      {"shut off", "shut off"}, {"shutoff", "shut off"},  {"in shutdown", "shut off"}, {"crashed", "shut off"},
      {"", "shut off"},         {"pmsuspended", "shut off"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeVMState(in), want) << in;
}

TEST(VirtualMachines, ParseVirshList) {
  // The header row and the dashed rule are skipped. The name is the second column and the state is
  // the rest of the line, normalised, so "in shutdown" becomes "shut off". A "-" id, as for "old",
  // is still listed. The row "5 short" has no state and is dropped.
  std::string out =
      " Id   Name      State\n"
      "---------------------------\n"
      " 1    web       running\n"
      " 2    db        paused\n"
      " -    old       shut off\n"
      " 3    going     in shutdown\n"
      " 4    web       shut off\n"
      " 5    short\n";
  // The result is keyed by name, so the later "web ... shut off" row replaces the earlier running
  // one.
  auto got = parseVirshList(out);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"web", "shut off"}, {"db", "paused"}, {"old", "shut off"}, {"going", "shut off"}}));
}

TEST(VirtualMachines, DetailsQuotingAndParsing) {
  EXPECT_EQ(vmDetailsCommand("web"), "virsh dominfo 'web' 2>/dev/null");
  EXPECT_EQ(vmDetailsCommand(""), "virsh dominfo '' 2>/dev/null");
  // An embedded single quote closes the quoted word, adds a double-quoted quote and reopens it, so
  // it'"'"'s reaches virsh as it's.
  EXPECT_EQ(vmDetailsCommand("it's"), "virsh dominfo 'it'\"'\"'s' 2>/dev/null");
  // Inside single quotes the shell leaves $( ), backticks, semicolons and double quotes literal,
  // so the whole name reaches virsh as one argument.
  EXPECT_EQ(vmDetailsCommand("$(touch /tmp/x);`id`\"x"), "virsh dominfo '$(touch /tmp/x);`id`\"x' 2>/dev/null");

  // The first "CPU(s):" line sets vcpus to 4. The later "CPU(s): lots" is not a number and leaves
  // 4 in place. "Max memory:" keeps its value text with the unit.
  auto d = parseVMDetails(
      "Id:             1\nName:           web\nCPU(s):         4\nMax memory:     4194304 KiB\n"
      "CPU(s):         lots\n");
  EXPECT_EQ(d.vcpus, 4);
  EXPECT_EQ(d.memory, "4194304 KiB");
  // When both CPU(s) lines are numeric the later one wins: 2 then 8 gives 8.
  EXPECT_EQ(parseVMDetails("CPU(s): 2\nCPU(s): 8\nMax memory:\n").vcpus, 8);
}

TEST(VirtualMachines, ProbeRecordsOnlyTheListCommand) {
  ScriptedRunner r;
  // The details command of "web" answers, but the one of "db" exits with 1.
  r.on(kVirshListCommand, " Id Name State\n----\n 1 web running\n - db shut off\n")
      .on(vmDetailsCommand("web"), "CPU(s): 2\nMax memory: 2097152 KiB\n")
      .on(vmDetailsCommand("db"), "error", 1);
  auto c = probeVirtualMachines(r);
  // The failed details call for db raises no probe error. db keeps vcpus 0 and empty memory, and
  // only the list command appears in commands although three commands ran.
  EXPECT_FALSE(c.error);
  EXPECT_EQ(commandsOf(c.commands), std::vector<std::string>{kVirshListCommand});
  // Only web is in the running state, so the count is 1.
  EXPECT_EQ(c.value.running, 1);
  ASSERT_TRUE(c.value.list);
  std::map<std::string, VirtualMachine> byName;
  for (auto& vm : *c.value.list) byName[vm.name] = vm;
  EXPECT_EQ(byName["web"], (VirtualMachine{"web", "running", 2, "2097152 KiB", false}));
  EXPECT_EQ(byName["db"], (VirtualMachine{"db", "shut off", 0, "", false}));

  ScriptedRunner none;
  // An empty list output means no list at all (nullopt), which is not an error.
  none.on(kVirshListCommand, "");
  auto n = probeVirtualMachines(none);
  EXPECT_FALSE(n.error);
  EXPECT_EQ(n.value.list, std::nullopt);

  ScriptedRunner broken;
  // A failing list command gives an error, no list and a running count of 0.
  broken.on(kVirshListCommand, "x", 1);
  auto b = probeVirtualMachines(broken);
  ASSERT_TRUE(b.error);
  EXPECT_EQ(b.value.list, std::nullopt);
  EXPECT_EQ(b.value.running, 0);
}

TEST(Websites, ParseNginx) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // These cases show the nginx rules. The catch-all "_" is dropped. Commented-out lines are
  // ignored. Text after the first ";" is ignored. Tabs separate words like spaces. "server_name"
  // must be a whole word, so server_names_hash_bucket_size does not match. A directive with no
  // names yields nothing. In a configuration dump only the server_name line inside the block
  // contributes.
  const Case cases[] = {
      {"two names", "    server_name example.com www.example.com;\n", {"example.com", "www.example.com"}},
      {"catch-all", "server_name _;\n", {}},
      {"commented out", "# server_name old.example.com;\n", {}},
      {"trailing comment", "server_name a.com; # b.com\n", {"a.com"}},
      {"tabs", "\tserver_name\ta.com\tb.com ;\n", {"a.com", "b.com"}},
      {"other directive sharing the prefix", "server_names_hash_bucket_size 64;\n", {}},
      {"bare directive", "server_name;\n", {}},
      {"configuration dump", "# configuration file /etc/nginx/sites-enabled/default:\nserver {\n listen 80;\n"
                             " server_name site.test _;\n}\n", {"site.test"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNginxSites(c.text), c.want) << c.name;
}

TEST(Websites, ParseApache) {
  // Only the first name after "namevhost" or "namevirtualhost" is taken, so third.test and the
  // alias line are not. The "port 81 namevhost" line has nothing after the keyword and adds no
  // name. site.test is named on two lines but appears once in the result.
  std::string out =
      "VirtualHost configuration:\n"
      "*:80                   is a NameVirtualHost\n"
      "         default server site.test (/etc/apache2/sites-enabled/000-default.conf:1)\n"
      "         port 80 namevhost site.test (/etc/apache2/sites-enabled/000-default.conf:1)\n"
      "                 alias www.site.test\n"
      "         port 443 namevhost other.test namevhost third.test\n"
      "         port 8080 namevirtualhost legacy.test (x:1)\n"
      "         port 81 namevhost\n";
  EXPECT_EQ(parseApacheSites(out), (std::vector<std::string>{"site.test", "other.test", "legacy.test"}));
}

TEST(Websites, ParseWebsiteNames) {
  // Trailing ";" is stripped, blank entries and "_" (with or without ";") are dropped, and each
  // name that is left is tagged with the given server kind.
  EXPECT_EQ(parseWebsiteNames({"a.com;", " ", "_", "_;", "b.com"}, "apache"),
            (std::vector<Website>{{"a.com", "apache"}, {"b.com", "apache"}}));
}

TEST(Websites, ProbeByKind) {
  // n.test is listed twice in the nginx configuration but comes out once. shared.test appears
  // under both nginx and apache, because the two servers are tracked separately.
  const std::string nginxConf = "server_name shared.test n.test n.test;\n";
  const std::string apacheOut = "port 80 namevhost shared.test (x:1)\n";
  struct Case {
    const char* kind;
    bool nginxFails, apacheFails;
    std::vector<std::string> commands;
    std::optional<std::vector<Website>> want;
    std::optional<std::string> error;
  };
  const std::vector<Website> both = {{"shared.test", "nginx"}, {"n.test", "nginx"}, {"shared.test", "apache"}};
  // These cases trace the kinds. "both" runs nginx first, then apache. If only nginx fails, the
  // apache sites are returned with no error. If both fail there is no value, and the message
  // carries exit code 1: that is nginx's code, not apache's 2, so the first failure is the one
  // reported. "none" and unknown kinds run nothing and return neither value nor error.
  const Case cases[] = {
      {"both", false, false, {kNginxSitesCommand, kApacheSitesCommand}, both, std::nullopt},
      {"nginx", false, false, {kNginxSitesCommand}, std::vector<Website>{both[0], both[1]}, std::nullopt},
      {"apache", false, false, {kApacheSitesCommand}, std::vector<Website>{both[2]}, std::nullopt},
      {"both", true, false, {kNginxSitesCommand, kApacheSitesCommand}, std::vector<Website>{both[2]}, std::nullopt},
      {"both", true, true, {kNginxSitesCommand, kApacheSitesCommand}, std::nullopt, "command failed with exit code 1"},
      {"none", false, false, {}, std::nullopt, std::nullopt},
      {"unknown", false, false, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    // The two commands fail with different exit codes so that the error message shows which
    // failure was kept.
    r.on(kNginxSitesCommand, nginxConf, c.nginxFails ? 1 : 0).on(kApacheSitesCommand, apacheOut, c.apacheFails ? 2 : 0);
    auto got = probeWebsites(r, c.kind);
    EXPECT_EQ(commandsOf(got.commands), c.commands) << c.kind;
    EXPECT_EQ(got.value, c.want) << c.kind;
    // The error is turned into an optional message so that it compares directly with the expected
    // case.
    EXPECT_EQ(got.error ? std::optional(got.error->message) : std::nullopt, c.error) << c.kind;
  }
}

TEST(Websites, TenThousandNamesOnOneLine) {
  std::string line = "server_name";
  // This builds 10000 names that cycle through n0 to n4999, so each name appears twice. Removing
  // duplicates leaves 5000, and first-seen order keeps n0 at the front.
  for (int i = 0; i < 10000; ++i) line += " n" + std::to_string(i % 5000);
  line += ";";
  // Each " nNNNN" adds at most six bytes, so the line stays under 64 KiB and is still read as one
  // line.
  ASSERT_LT(line.size(), 64u * 1024);
  ScriptedRunner r;
  r.on(kNginxSitesCommand, line + "\n");
  auto got = probeWebsites(r, "nginx");
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->size(), 5000u);
  EXPECT_EQ(got.value->front().name, "n0");

  // A line over 64 KiB ends the reading; the lines before it still count.
  std::string longLine = "server_name";
  while (longLine.size() <= 64 * 1024) longLine += " x.test";
  EXPECT_EQ(parseNginxSites("server_name a.test;\n" + longLine + "\nserver_name b.test;\n"),
            std::vector<std::string>{"a.test"});
}

TEST(WorkloadsJson, Keys) {
  // vcpus serialises as a number and autostart as a boolean. The website's server kind goes under
  // "webServer".
  EXPECT_EQ(nlohmann::json(Container{"i", "n", "im", "s", "p"}),
            nlohmann::json::parse(R"({"id":"i","name":"n","image":"im","status":"s","ports":"p"})"));
  EXPECT_EQ(nlohmann::json(VirtualMachine{"n", "running", 2, "1 KiB", false}),
            nlohmann::json::parse(R"({"name":"n","state":"running","vcpus":2,"memory":"1 KiB","autostart":false})"));
  EXPECT_EQ(nlohmann::json(Website{"a", "nginx"}), nlohmann::json::parse(R"({"name":"a","webServer":"nginx"})"));
}

}  // namespace
}  // namespace corvelle::probe
