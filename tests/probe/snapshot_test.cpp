/*
 * Tests snapshot collection by giving a FakeRunner a canned reply for each command, building a
 * record with initialSnapshot and then filling it with collectSnapshot. The tests check the
 * snapshot fields, the single probe log's status, summary and command list, and the JSON form.
 * healthyUbuntu is the baseline where every collector succeeds, and each test overrides a few
 * replies with set, passing output and an exit code, to make chosen collectors fail. The tests
 * expect commands to run and be logged in a fixed collector order, and failures to show up as
 * warnings in that same order.
 */
#include "probe/snapshot.hpp"
#include "probe_command_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_runner.hpp"
#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_selinux.hpp"
#include "probe/ssh_command_services.hpp"
#include "probe/ssh_command_updates.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"

namespace corvelle::probe {
namespace {

using namespace commands;

using fakes::FakeRunner;
using std::chrono::milliseconds;


// Every optional connection field is set, so the tests can check that each one is copied into the
// snapshot unchanged.
store::Connection sampleConnection() {
  store::Connection c;
  c.id = 42;
  c.name = "web-1";
  c.host = "web1.example.internal";
  c.port = 2222;
  c.username = "ops";
  c.forceIPv4 = true;
  c.notes = "front door";
  c.tagIDs = std::vector<std::string>{"t1", "t2"};
  return c;
}

// A healthy Ubuntu server running nginx, with every collector answering.
FakeRunner healthyUbuntu() {
  FakeRunner r;
  r.reply(kUptime, "up 3 days, 4 hours\n");
  r.reply(kEtcOs, "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nID=ubuntu\n");
  // An idle share of 96.7% is what gives the expected cpu of 3, since 100 minus 96.7 is 3.3.
  r.reply(kTop, " 96.7%id\n");
  // 800 kB total with 200 kB available leaves 600 kB used, which is the expected memory of 75
  // percent.
  r.reply(kMeminfo, "MemTotal: 800 kB\nMemAvailable: 200 kB\n");
  r.reply(kPs, "    1 systemd 0.1 0.3\n  900 nginx 2.5 1.0\n");
  r.reply(kDfT, "Filesystem Type Size Used Avail Use% Mounted on\n/dev/sda1 ext4 20G 4.1G 15G 22% /\n");
  r.reply(kRunningServicesCommand,
          "nginx.service loaded active running A high performance web server\n"
          "ssh.service loaded active running OpenBSD Secure Shell server\n");
  // Empty output means no failed units, and the tests expect no failedServiceNames list at all in
  // that case.
  r.reply(kFailedServicesCommand, "");
  r.reply(kNginxSitesCommand, "server {\n  server_name example.org;\n}\n");
  r.reply(kDockerContainersCommand, "");
  r.reply(kSELinuxModeCommand, "Disabled\n");
  r.reply(kVirshListCommand, "");
  r.reply(kAptUpdatesCommand, "");
  r.reply(kRebootRequiredCommand, "no\n");
  return r;
}

// Reads only the first probe log, and at(0) throws if the snapshot has no log.
std::vector<std::string> logged(const ServerSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& c : s.probeLogs.at(0).commands) out.push_back(c.command);
  return out;
}

// The record must come from initialSnapshot before collectSnapshot fills it in.
ServerSnapshot collect(FakeRunner& r, const store::Connection& c = sampleConnection()) {
  ServerSnapshot s = initialSnapshot(c);
  collectSnapshot(s, r, std::chrono::steady_clock::now());
  return s;
}

TEST(Snapshot, AllCollectorsSucceed) {
  FakeRunner r = healthyUbuntu();
  ServerSnapshot s = collect(r);

  EXPECT_EQ(s.status, "online");
  ASSERT_EQ(s.probeLogs.size(), 1u);
  const ProbeLog& log = s.probeLogs[0];
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.summary, "All checks completed successfully");
  EXPECT_TRUE(log.id.starts_with("probe-42-")) << log.id;
  // The expected list is the collector order on the success path, so fallback commands such as
  // kStat and kDf never appear when their primary command succeeds.
  EXPECT_EQ(logged(s), (std::vector<std::string>{kUptime, kEtcOs, kTop, kMeminfo, kPs, kDfT,
                                                 kRunningServicesCommand, kFailedServicesCommand, kNginxSitesCommand,
                                                 kDockerContainersCommand, kSELinuxModeCommand, kVirshListCommand,
                                                 kAptUpdatesCommand, kRebootRequiredCommand}));
  // Comparing the runner's record with the log proves that nothing ran without being logged and
  // that nothing was logged twice.
  EXPECT_EQ(r.ran, logged(s)) << "every command is logged, each exactly once";

  EXPECT_EQ(s.uptime, "up 3 days, 4 hours");
  EXPECT_EQ(s.os, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(s.osType, "ubuntu");
  EXPECT_EQ(s.cpu, 3);
  EXPECT_EQ(s.memory, 75);
  ASSERT_TRUE(s.topCpuProcesses);
  EXPECT_EQ(s.topCpuProcesses->at(0).name, "nginx");
  ASSERT_TRUE(s.diskMounts);
  EXPECT_EQ(s.diskMounts->at(0).path, "/");
  EXPECT_EQ(s.services, (std::vector<std::string>{"nginx", "ssh"}));
  EXPECT_FALSE(s.failedServiceNames) << "no failed unit: no list";
  EXPECT_EQ(s.failedServices, 0);
  EXPECT_TRUE(s.failedServiceLogs.empty());
  EXPECT_EQ(s.webServer, "nginx");
  EXPECT_EQ(s.selinux.mode, "disabled");
  EXPECT_TRUE(s.availableUpdates.empty());
  EXPECT_TRUE(s.changes.empty());

  // The connection's own fields are kept as stored.
  EXPECT_EQ(s.id, "42");
  EXPECT_EQ(s.hostname, "web-1");
  EXPECT_EQ(s.ip, "web1.example.internal");
  EXPECT_EQ(s.port, 2222);
  EXPECT_EQ(s.username, "ops");
  EXPECT_TRUE(s.forceIPv4);
  EXPECT_EQ(s.notes, "front door");
  EXPECT_EQ(s.tagIds, (std::vector<std::string>{"t1", "t2"}));
}

// Each case breaks some collectors on a fresh healthy runner and gives the exact warning summary
// expected.
TEST(Snapshot, FailingCollectorsBecomeWarningsInCollectorOrder) {
  struct Case {
    const char* what;
    std::function<void(FakeRunner&)> breakIt;
    std::string summary;
  };
  const Case cases[] = {
      {"cpu only",
       [](FakeRunner& r) {
         // The cpu collector falls back to kStat when kTop fails, so the summary reports the
         // fallback's exit code 2 and not 127.
         r.set(kTop, "", 127);
         r.set(kStat, "awk: fatal: cannot open file `/proc/stat'", 2);
       },
       "Probe completed with warnings: cpu: command failed with exit code 2"},
      {"disk and uptime, reported in collector order",
       [](FakeRunner& r) {
         // Uptime is broken last here, but the summary still lists it before disk because warnings
         // follow collector order, not the order of failures.
         r.set(kDfT, "", 1);
         r.set(kDf, "", 1);
         r.set(kUptime, "", 1);
       },
       "Probe completed with warnings: uptime: command failed with exit code 1; "
       "disk: command failed with exit code 1"},
      {"memory and top processes",
       [](FakeRunner& r) {
         r.set(kMeminfo, "", 1);
         r.set(kPs, "", 1);
       },
       "Probe completed with warnings: memory: command failed with exit code 1; "
       "top processes: command failed with exit code 1"},
      {"os release, selinux and updates",
       [](FakeRunner& r) {
         // The OS release collector tries three commands, and all three must fail before it warns.
         r.set(kEtcOs, "", 1);
         r.set("cat /usr/lib/os-release", "", 1);
         r.set("lsb_release -ds 2>/dev/null || uname -srm", "", 1);
         r.set(kSELinuxModeCommand, "", 1);
         // Apt's exit code 100 is carried into the summary text unchanged.
         r.set(kAptUpdatesCommand, "", 100);
       },
       "Probe completed with warnings: os release: command failed with exit code 1; "
       "selinux: command failed with exit code 1; updates: command failed with exit code 100"},
  };
  for (const auto& c : cases) {
    FakeRunner r = healthyUbuntu();
    c.breakIt(r);
    ServerSnapshot s = collect(r);
    EXPECT_EQ(s.status, "warning") << c.what;
    EXPECT_EQ(s.probeLogs.at(0).status, "partial") << c.what;
    EXPECT_EQ(s.probeLogs.at(0).summary, c.summary) << c.what;
    // Other collectors still filled their fields.
    EXPECT_EQ(s.webServer, "nginx") << c.what;
  }
}

// When every basic collector fails, each field keeps its fallback: "Unknown" strings, osType
// "debian", zero numbers, and absent lists that serialise as JSON null.
TEST(Snapshot, FailedCollectorsKeepTheirFallbackValues) {
  FakeRunner r = healthyUbuntu();
  r.set(kUptime, "", 1);
  r.set(kEtcOs, "", 1);
  r.set("cat /usr/lib/os-release", "", 1);
  r.set("lsb_release -ds 2>/dev/null || uname -srm", "", 1);
  r.set(kTop, "", 1);
  r.set(kStat, "", 1);
  r.set(kMeminfo, "", 1);
  r.set(kPs, "", 1);
  r.set(kDfT, "", 1);
  r.set(kDf, "", 1);
  ServerSnapshot s = collect(r);
  EXPECT_EQ(s.uptime, "Unknown");
  EXPECT_EQ(s.os, "Unknown");
  EXPECT_EQ(s.osType, "debian");
  EXPECT_EQ(s.cpu, 0);
  EXPECT_EQ(s.memory, 0);
  EXPECT_FALSE(s.topCpuProcesses) << "a collector's missing list replaces the initial empty one";
  EXPECT_FALSE(s.diskMounts);
  nlohmann::json j = s;
  EXPECT_TRUE(j["topCpuProcesses"].is_null());
  EXPECT_TRUE(j["diskMounts"].is_null());
}

// With both nginx and httpd running, the web server is "both", so the Apache sites command also
// runs and is given a reply. Failed unit lines start with a U+25CF bullet, and the names are
// expected without the ".service" suffix.
TEST(Snapshot, ServicesDriveFailedLogsAndWebServer) {
  FakeRunner r = healthyUbuntu();
  r.set(kRunningServicesCommand, "nginx.service x\nhttpd.service x\n");
  r.set(kFailedServicesCommand,
        "\u25CF a.service loaded failed failed A\n\u25CF b.service loaded failed failed B\n"
        "\u25CF c.service loaded failed failed C\n");
  r.set(kApacheSitesCommand, "");
  ServerSnapshot s = collect(r);
  EXPECT_EQ(s.failedServices, 3);
  EXPECT_EQ(s.failedServiceNames, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.failedServiceLogs.size(), 3u);
  EXPECT_EQ(s.webServer, "both");
  auto cmds = logged(s);
  auto it = std::find(cmds.begin(), cmds.end(), std::string(kFailedServicesCommand));
  ASSERT_NE(it, cmds.end());
  // One journal lookup per failed unit must follow the failed-services command directly, in the
  // order the units were listed.
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(*++it, failedServiceLogCommand(name));
  EXPECT_EQ(s.status, "online") << "journal lookups never warn";
}

// If both service commands fail, the web server becomes "unknown" and both name lists are absent,
// and only one "services" warning is reported.
TEST(Snapshot, ServicesFailingMakesTheWebServerUnknown) {
  FakeRunner r = healthyUbuntu();
  r.set(kRunningServicesCommand, "", 1);
  r.set(kFailedServicesCommand, "", 1);
  ServerSnapshot s = collect(r);
  EXPECT_EQ(s.webServer, "unknown");
  EXPECT_EQ(s.probeLogs.at(0).summary, "Probe completed with warnings: services: command failed with exit code 1");
  EXPECT_FALSE(s.services);
  EXPECT_FALSE(s.failedServiceNames);
}

// A Docker failure is expected to leave an empty list instead of an absent one, with no warning
// and a "success" log.
TEST(Snapshot, ContainerFailureLeavesAnEmptyListAndNoWarning) {
  FakeRunner r = healthyUbuntu();
  r.set(kDockerContainersCommand, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.", 1);
  ServerSnapshot s = collect(r);
  ASSERT_TRUE(s.containers);
  EXPECT_TRUE(s.containers->empty());
  EXPECT_EQ(s.status, "online");
  EXPECT_EQ(s.probeLogs.at(0).status, "success");
}

// Names must match exactly and are case sensitive, so "nginx-proxy", "Nginx" and "httpd.socket"
// all give "none". The failed flag gives "unknown" whatever is running.
TEST(ChooseWebServer, Table) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    Names running;
    bool failed;
    const char* want;
  };
  const Case cases[] = {
      {std::vector<std::string>{"nginx", "httpd"}, false, "both"},
      {std::vector<std::string>{"nginx"}, false, "nginx"},
      {std::vector<std::string>{"apache2"}, false, "apache"},
      {std::vector<std::string>{"apache"}, false, "apache"},
      {std::vector<std::string>{"httpd"}, false, "apache"},
      {std::vector<std::string>{"nginx-proxy", "Nginx", "httpd.socket"}, false, "none"},
      {std::nullopt, false, "none"},
      {std::vector<std::string>{"nginx"}, true, "unknown"},
  };
  // An absent running list is treated as nothing running, so it gives "none" and not "unknown".
  for (const auto& c : cases) EXPECT_EQ(chooseWebServer(c.running, c.failed), c.want);
}

TEST(Snapshot, OfflineSnapshotJson) {
  store::Connection c = sampleConnection();
  // With tagIDs cleared, the JSON is still expected to hold an empty tagIds array.
  c.tagIDs.reset();
  ServerSnapshot s = offlineSnapshot(c, Error("dial tcp 10.0.0.1:22: connection refused"));
  nlohmann::json j = s;
  // The offline JSON must have exactly 32 keys, so adding or removing a serialised field breaks
  // this check.
  EXPECT_EQ(j.size(), 32u) << j.dump();
  EXPECT_EQ(j["status"], "offline");
  EXPECT_EQ(j["os"], "");
  EXPECT_EQ(j["osType"], "debian");
  EXPECT_EQ(j["uptime"], "Unknown");
  EXPECT_EQ(j["cpu"], 0);
  EXPECT_EQ(j["memory"], 0);
  EXPECT_EQ(j["updates"], (nlohmann::json{{"total", 0}, {"security", 0}, {"rebootRequired", false}}));
  EXPECT_EQ(j["selinux"], (nlohmann::json{{"enabled", false}, {"mode", "unknown"}, {"recentBlocks", nlohmann::json::array()}}));
  EXPECT_EQ(j["webServer"], "unknown");
  EXPECT_EQ(j["vms"], 0);
  EXPECT_EQ(j["failedServices"], 0);
  // failedServiceNames alone is null, while the other list fields serialise as empty arrays.
  EXPECT_TRUE(j["failedServiceNames"].is_null());
  EXPECT_EQ(j["failedServiceLogs"], nlohmann::json::object());
  for (const char* key : {"availableUpdates", "services", "websites", "containers", "virtualMachines", "diskMounts",
                          "topCpuProcesses", "topMemoryProcesses", "changes", "tagIds"})
    EXPECT_EQ(j[key], nlohmann::json::array()) << key;
  EXPECT_EQ(j["id"], "42");
  EXPECT_EQ(j["port"], 2222);
  EXPECT_FALSE(j["lastProbe"].get<std::string>().empty());

  ASSERT_EQ(j["probeLogs"].size(), 1u);
  const auto& log = j["probeLogs"][0];
  EXPECT_EQ(log["status"], "failure");
  EXPECT_EQ(log["duration"], 0);
  EXPECT_EQ(log["commands"], nlohmann::json::array());
  // The connection error's message becomes the log summary as it is.
  EXPECT_EQ(log["summary"], "dial tcp 10.0.0.1:22: connection refused");
  EXPECT_TRUE(log["id"].get<std::string>().starts_with("probe-failed-"));

  // The JSON form reads back to the same record.
  EXPECT_EQ(j.get<ServerSnapshot>(), s);
}

// A full probe must survive a JSON round trip, and its 14 logged commands match the expected list
// in AllCollectorsSucceed.
TEST(Snapshot, JsonRoundTripOfAFullProbe) {
  FakeRunner r = healthyUbuntu();
  ServerSnapshot s = collect(r);
  nlohmann::json j = s;
  EXPECT_EQ(j.get<ServerSnapshot>(), s);
  EXPECT_TRUE(j["failedServiceNames"].is_null());
  EXPECT_EQ(j["probeLogs"][0]["commands"].size(), 14u);
}

}  // namespace
}  // namespace corvelle::probe
