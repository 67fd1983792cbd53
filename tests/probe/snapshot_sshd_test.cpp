// Whole probes through the real SSH client against a private sshd. Fake tools
// placed first in the test user's PATH print what real servers of each
// distribution print; one probe of this very machine uses no fake tool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.hpp"
#include "probe/snapshot.hpp"
#include "probe_command_texts.hpp"
#include "probe/ssh_command_docker.hpp"
#include "probe/ssh_command_selinux.hpp"
#include "probe/ssh_command_services.hpp"
#include "probe/ssh_command_updates.hpp"
#include "probe/ssh_command_vms.hpp"
#include "probe/ssh_command_websites.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::probe {
namespace {

using namespace commands;

using namespace testsupport;


// ---- fixtures: what real machines print ----

std::string print(const std::string& text) { return "printf '%s' " + text::shellQuote(text) + "\n"; }

// A cat that answers for the given files and passes everything else through.
std::string catTool(const std::map<std::string, std::optional<std::string>>& files) {
  // Each listed path becomes a case branch. Content prints the text; nullopt mimics a missing file
  // with exit 1. Unlisted paths fall through to the real cat.
  std::string body = "case \"$1\" in\n";
  for (const auto& [path, content] : files) {
    body += path + ")\n";
    if (content) body += "  " + print(*content) + "  exit 0;;\n";
    else body += "  echo \"cat: $1: No such file or directory\" >&2; exit 1;;\n";
  }
  body += "esac\nexec /bin/cat \"$@\"\n";
  return body;
}

// top output in the newer layout, with the given "%Cpu(s)" line spliced in as the third line.
std::string topNew(const char* cpuLine) {
  return std::string("top - 10:14:03 up 12 days,  3:02,  1 user,  load average: 0.08, 0.03, 0.01\n"
                     "Tasks: 118 total,   1 running, 117 sleeping,   0 stopped,   0 zombie\n") +
         cpuLine +
         "\nMiB Mem :   3931.0 total,    215.4 free,    612.3 used,   3103.3 buff/cache\n"
         "MiB Swap:      0.0 total,      0.0 free,      0.0 used.   3025.1 avail Mem\n\n"
         "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n"
         "      1 root      20   0  167648  12876   8312 S   0.0   0.3   0:09.43 systemd\n";
}

// The older top layout, with percent suffixes and kilobyte memory lines. The CentOS case expects
// cpu 3, which is 100 minus 96.7 idle, rounded.
constexpr const char* kTopOld =
    "top - 10:14:03 up 40 days,  3:02,  1 user,  load average: 0.08, 0.03, 0.01\n"
    "Tasks: 118 total,   1 running, 117 sleeping,   0 stopped,   0 zombie\n"
    "Cpu(s):  2.0%us,  1.0%sy,  0.0%ni, 96.7%id,  0.3%wa,  0.0%hi,  0.0%si,  0.0%st\n"
    "Mem:   3925000k total,  3700000k used,   225000k free,   150000k buffers\n"
    "Swap:        0k total,        0k used,        0k free,  3000000k cached\n";

// A negative `available` leaves out the MemAvailable line. The fixed Buffers and Cached values
// then matter to cases without it.
std::string meminfo(long total, long free, long available) {
  std::string s = text::format("MemTotal:       %8ld kB\nMemFree:        %8ld kB\n", total, free);
  if (available >= 0) s += text::format("MemAvailable:   %8ld kB\n", available);
  s += "Buffers:          125184 kB\nCached:          2651260 kB\nSwapCached:            0 kB\n"
       "Active:          1811440 kB\nHugePages_Total:       0\nHugepagesize:       2048 kB\n";
  return s;
}

// n rows of pid, name, CPU and memory. Names cycle through 15 and the percentages vary with i, so
// rows differ.
std::string psListing(int n) {
  static const char* names[] = {"systemd", "kthreadd", "sshd", "nginx", "postgres", "java", "node",
                                "containerd", "dockerd", "cron", "rsyslogd", "bash", "top", "chronyd", "python3"};
  std::string out;
  for (int i = 0; i < n; ++i)
    out += text::format("%7d %-15s %4.1f %4.1f\n", 100 + i * 37, names[i % 15], (i * 7 % 13) * 1.1, (i * 5 % 11) * 0.9);
  return out;
}

// Three mounts after the header. The last has a space in its path ("/srv/data files") and type
// xfs.
constexpr const char* kDfTOutput =
    "Filesystem     Type      Size  Used Avail Use% Mounted on\n"
    "/dev/root      ext4       29G  3.9G   25G  14% /\n"
    "/dev/sda15     vfat      105M  6.1M   99M   6% /boot/efi\n"
    "/dev/sdb1      xfs       500G  120G  380G  24% /srv/data files\n";

// The typed variant prints the table only for -T. The BusyBox-like variant rejects -T with exit 1
// and prints an untyped table otherwise, so that case expects an empty mount type.
std::string dfTool(bool supportsT) {
  std::string body = "for a in \"$@\"; do [ \"$a\" = \"-T\" ] && T=1; done\n";
  if (supportsT) return body + "if [ -n \"$T\" ]; then " + print(kDfTOutput) + "fi\nexit 0\n";
  return body +
         "if [ -n \"$T\" ]; then echo \"df: unrecognized option: T\" >&2; echo \"BusyBox v1.36.1 multi-call binary.\" >&2; "
         "exit 1; fi\n" +
         print("Filesystem                Size      Used Available Use% Mounted on\n"
               "/dev/vda1                 9.8G      2.0G      7.3G  22% /\n"
               "/dev/vdb1                19.6G      1.0G     17.6G   5% /var/lib/data\n");
}

// Dispatches on "--state=running" or "--state=failed" anywhere in the arguments and always exits
// 0.
std::string systemctlTool(const std::string& running, const std::string& failed) {
  return "case \"$*\" in\n*--state=running*)\n  " + print(running) + "  ;;\n*--state=failed*)\n  " + print(failed) +
         "  ;;\nesac\nexit 0\n";
}

constexpr const char* kJournal =
    "Dec 16 09:58:01 systemd[1]: snapd.service: Main process exited, code=exited, status=1/FAILURE\n"
    "Dec 16 09:58:01 systemd[1]: snapd.service: Failed with result 'exit-code'.\n";

// One distribution case: fake tool bodies keyed by tool name, then the snapshot values the probe
// must produce from them.
struct Distro {
  const char* name;
  std::map<std::string, std::string> tools;
  // Expectations.
  std::string os, osType, uptime;
  std::optional<int> cpu;  // nullopt: measured from this machine's /proc/stat
  int memory = 0;
  std::vector<std::string> commands;  // the probe log, in order
  std::string status;
  std::string summary;
  std::string webServer;
  std::size_t mounts = 0;
  std::string lastMountType;
  std::optional<std::vector<std::string>> failed;
  std::string selinuxMode;
  std::int64_t vms = 0;
  std::int64_t updates = 0;
};

std::vector<Distro> distros() {
  std::vector<Distro> out;

  {
    Distro d;
    d.name = "Ubuntu 22.04";
    d.tools["cat"] = catTool(
        {{"/etc/os-release",
          "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
          "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_CODENAME=jammy\nID=ubuntu\nID_LIKE=debian\n"
          "HOME_URL=\"https://www.ubuntu.com/\"\nUBUNTU_CODENAME=jammy\n"},
         {"/proc/meminfo", meminfo(4025380, 220580, 3097700)}});
    d.tools["uptime"] = "echo 'up 1 week, 5 days, 3 hours, 2 minutes'\n";
    d.tools["top"] = print(topNew("%Cpu(s):  0.0 us,  3.1 sy,  0.0 ni, 96.9 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st"));
    d.tools["ps"] = print(psListing(15));
    d.tools["df"] = dfTool(true);
    d.tools["systemctl"] = systemctlTool(
        "  cron.service               loaded active running Regular background program processing daemon\n"
        "  nginx.service              loaded active running A high performance web server and a reverse proxy server\n"
        "  ssh.service                loaded active running OpenBSD Secure Shell server\n",
        "\u25CF snapd.service loaded failed failed Snap Daemon\n");
    d.tools["journalctl"] = print(kJournal);
    d.tools["nginx"] = print("# configuration file /etc/nginx/sites-enabled/shop:\nserver {\n    listen 80;\n"
                             "    server_name shop.example.org www.shop.example.org;\n}\n");
    d.tools["docker"] = print("3f4e5d6c7b8a|nginx:1.25|web|Up 2 hours|0.0.0.0:8080->80/tcp\n");
    d.tools["apt"] = print(
        "Listing... Done\n"
        "libssl3/jammy-updates,jammy-security 3.0.2-0ubuntu1.12 amd64 [upgradable from: 3.0.2-0ubuntu1.10]\n"
        "openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.12 amd64 [upgradable from: 3.0.2-0ubuntu1.10]\n"
        "tzdata/jammy-updates 2023c-0ubuntu0.22.04.2 all [upgradable from: 2023c-0ubuntu0.22.04.1]\n");
    d.os = "Ubuntu 22.04.3 LTS";
    d.osType = "ubuntu";
    d.uptime = "up 1 week, 5 days, 3 hours, 2 minutes";
    // (4025380 − 3097700) / 4025380 ≈ 23.05%, giving 23.
    d.memory = 23;
    // The failed snapd unit adds one log lookup right after the failed-state command. nginx adds
    // its sites command, and apt adds the reboot-required check.
    d.commands = {kUptime, kEtcOs, kStat, kMeminfo, kPs, kDfT, kRunningServicesCommand,
                  kFailedServicesCommand, failedServiceLogCommand("snapd"), kNginxSitesCommand,
                  kDockerContainersCommand, kSELinuxModeCommand, kVirshListCommand, kAptUpdatesCommand,
                  kRebootRequiredCommand};
    d.status = "online";
    d.webServer = "nginx";
    d.mounts = 3;
    d.lastMountType = "xfs";
    d.failed = std::vector<std::string>{"snapd"};
    d.selinuxMode = "disabled";
    d.updates = 3;
    out.push_back(d);
  }
  {
    Distro d;
    d.name = "Debian 12 with a BusyBox df";
    d.tools["cat"] = catTool(
        {{"/etc/os-release",
          "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
          "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n"},
         {"/proc/meminfo", meminfo(2000000, 1000000, -1)}});
    d.tools["uptime"] = "echo 'up 3 days, 4 hours'\n";
    d.tools["top"] = print(topNew("%Cpu(s):  1.5 us,  0.0 sy,  0.0 ni, 98.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st"));
    d.tools["ps"] = print(psListing(3));
    d.tools["df"] = dfTool(false);
    d.tools["systemctl"] = systemctlTool(
        "apache2.service loaded active running The Apache HTTP Server\n"
        "ssh.service     loaded active running OpenBSD Secure Shell server\n",
        "");
    d.tools["apachectl"] = print("VirtualHost configuration:\n*:80                   blog.example.net (/etc/apache2/sites-enabled/blog.conf:1)\n");
    d.tools["docker"] = "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?' >&2\nexit 1\n";
    d.tools["apt"] = print("Listing... Done\n");
    d.os = "Debian GNU/Linux 12 (bookworm)";
    d.osType = "debian";
    d.uptime = "up 3 days, 4 hours";
    // No MemAvailable: free + buffers + cached = 1000000 + 125184 + 2651260 > total.
    d.memory = 0;
    // Only the plain df command appears in the log for this case, and with no failed units there
    // is no log lookup.
    d.commands = {kUptime, kEtcOs, kStat, kMeminfo, kPs, kDf, kRunningServicesCommand,
                  kFailedServicesCommand, kApacheSitesCommand, kDockerContainersCommand, kSELinuxModeCommand,
                  kVirshListCommand, kAptUpdatesCommand, kRebootRequiredCommand};
    d.status = "online";
    d.webServer = "apache";
    d.mounts = 2;
    d.lastMountType = "";
    d.selinuxMode = "disabled";
    d.updates = 0;
    out.push_back(d);
  }
  {
    Distro d;
    d.name = "Fedora 39";
    d.tools["cat"] = catTool(
        {{"/etc/os-release",
          "NAME=\"Fedora Linux\"\nVERSION=\"39 (Server Edition)\"\nID=fedora\nVERSION_ID=39\nVERSION_CODENAME=\"\"\n"
          "PLATFORM_ID=\"platform:f39\"\nPRETTY_NAME=\"Fedora Linux 39 (Server Edition)\"\n"
          "ANSI_COLOR=\"0;38;2;60;110;180\"\nLOGO=fedora-logo-icon\nCPE_NAME=\"cpe:/o:fedoraproject:fedora:39\"\n"
          "VARIANT=\"Server Edition\"\nVARIANT_ID=server\n"},
         {"/proc/meminfo", meminfo(8000000, 100000, 2000000)}});
    d.tools["uptime"] = "echo 'up 2 weeks, 1 day'\n";
    d.tools["top"] = print(topNew("%Cpu(s):  6.2 us,  3.1 sy,  0.0 ni, 90.6 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st "));
    d.tools["ps"] = print(psListing(12));
    d.tools["df"] = dfTool(true);
    d.tools["systemctl"] = systemctlTool("sshd.service loaded active running OpenSSH server daemon\n"
                                         "libvirtd.service loaded active running Virtualization daemon\n",
                                         "");
    d.tools["getenforce"] = "echo Enforcing\n";
    d.tools["virsh"] =
        "case \"$1\" in\nlist) " +
        print(" Id   Name       State\n---------------------------\n 1    vm-web     running\n -    vm-old     shut off\n\n") +
        ";;\ndominfo) " + print("Id:             1\nName:           vm-web\nCPU(s):         2\nMax memory:     2097152 KiB\n") +
        ";;\nesac\n";
    d.tools["dnf"] = print("\nkernel.x86_64                          6.6.8-200.fc39                  updates\n"
                           "openssl-libs.x86_64                    1:3.1.1-4.fc39                  updates\n");
    d.tools["docker"] = "exit 127\n";
    d.os = "Fedora Linux 39 (Server Edition)";
    d.osType = "fedora";
    d.uptime = "up 2 weeks, 1 day";
    // (8000000 − 2000000) / 8000000 = 75%.
    d.memory = 75;
    // dnf systems get the summary command and no reboot-required check.
    d.commands = {kUptime, kEtcOs, kStat, kMeminfo, kPs, kDfT, kRunningServicesCommand,
                  kFailedServicesCommand, kDockerContainersCommand, kSELinuxModeCommand, kVirshListCommand,
                  kDnfUpdatesSummaryCommand};
    d.status = "online";
    d.webServer = "none";
    d.mounts = 3;
    d.lastMountType = "xfs";
    d.selinuxMode = "enforcing";
    d.vms = 1;
    d.updates = 2;
    out.push_back(d);
  }
  {
    Distro d;
    d.name = "Rocky 9";
    d.tools["cat"] = catTool(
        {{"/etc/os-release",
          "NAME=\"Rocky Linux\"\nVERSION=\"9.3 (Blue Onyx)\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"
          "VERSION_ID=\"9.3\"\nPLATFORM_ID=\"platform:el9\"\nPRETTY_NAME=\"Rocky Linux 9.3 (Blue Onyx)\"\n"
          "ANSI_COLOR=\"0;32\"\n"},
         {"/proc/meminfo", meminfo(1000, 10, 500)}});
    d.tools["uptime"] = "echo 'up 5 minutes'\n";
    d.tools["top"] = print(topNew("%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st"));
    d.tools["ps"] = print(psListing(25));
    d.tools["df"] = dfTool(true);
    d.tools["systemctl"] = systemctlTool("httpd.service loaded active running The Apache HTTP Server\n",
                                         "\u25CF kdump.service loaded failed failed Crash recovery kernel arming\n"
                                         "\u25CF mdmonitor.service loaded failed failed Software RAID monitoring\n");
    d.tools["journalctl"] = "echo '-- No entries --'\n";
    d.tools["httpd"] = print("VirtualHost configuration:\n*:443                  intranet.example.com (/etc/httpd/conf.d/ssl.conf:40)\n");
    d.tools["getenforce"] = "echo Permissive\n";
    d.tools["dnf"] = "exit 0\n";
    d.os = "Rocky Linux 9.3 (Blue Onyx)";
    d.osType = "rhel";
    d.uptime = "up 5 minutes";
    // (1000 − 500) / 1000 = 50%.
    d.memory = 50;
    // Two failed units give two log lookups, in listing order.
    d.commands = {kUptime, kEtcOs, kStat, kMeminfo, kPs, kDfT, kRunningServicesCommand,
                  kFailedServicesCommand, failedServiceLogCommand("kdump"), failedServiceLogCommand("mdmonitor"),
                  kApacheSitesCommand, kDockerContainersCommand, kSELinuxModeCommand, kVirshListCommand,
                  kDnfUpdatesSummaryCommand};
    d.status = "online";
    d.webServer = "apache";
    d.mounts = 3;
    d.lastMountType = "xfs";
    d.failed = std::vector<std::string>{"kdump", "mdmonitor"};
    d.selinuxMode = "permissive";
    d.updates = 0;
    out.push_back(d);
  }
  {
    Distro d;
    d.name = "Arch without /etc/os-release";
    d.tools["cat"] = catTool(
        {{"/etc/os-release", std::nullopt},
         {"/usr/lib/os-release",
          "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n"
          "ANSI_COLOR=\"38;2;23;147;209\"\nHOME_URL=\"https://archlinux.org/\"\nLOGO=archlinux-logo\n"},
         {"/proc/meminfo", meminfo(16000000, 800000, 12000000)}});
    d.tools["uptime"] = "echo 'up 2 hours, 5 minutes'\n";
    d.tools["top"] = print(topNew("%Cpu(s):  2.4 us,  0.8 sy,  0.0 ni, 96.7 id,  0.0 wa,  0.1 hi,  0.0 si,  0.0 st"));
    d.tools["ps"] = print(psListing(10));
    d.tools["df"] = dfTool(true);
    d.tools["systemctl"] = systemctlTool("systemd-networkd.service loaded active running Network Configuration\n"
                                         "nginx.service loaded active running A high performance web server\n"
                                         "httpd.service loaded active running Apache Web Server\n",
                                         "");
    // All three site-listing tools fail, yet the expected web server is "both", matching nginx and
    // httpd among the running units.
    d.tools["nginx"] = "exit 1\n";
    d.tools["apachectl"] = "exit 1\n";
    d.tools["httpd"] = "exit 1\n";
    d.tools["checkupdates"] = print("linux 6.6.7.arch1-1 -> 6.6.8.arch1-1\nfirefox 121.0-1 -> 121.0.1-1\n"
                                    "mesa 1:23.3.1-1 -> 1:23.3.2-1\n");
    d.os = "Arch Linux";
    d.osType = "arch";
    d.uptime = "up 2 hours, 5 minutes";
    // (16000000 − 12000000) / 16000000 = 25%.
    d.memory = 25;
    // The missing /etc/os-release adds the /usr/lib fallback read right after it.
    d.commands = {kUptime, kEtcOs, kUsrOs, kStat, kMeminfo, kPs, kDfT, kRunningServicesCommand,
                  kFailedServicesCommand, kNginxSitesCommand, kApacheSitesCommand, kDockerContainersCommand,
                  kSELinuxModeCommand, kVirshListCommand, kPacmanUpdatesCommand};
    d.status = "online";
    d.webServer = "both";
    d.mounts = 3;
    d.lastMountType = "xfs";
    d.selinuxMode = "disabled";
    d.updates = 3;
    out.push_back(d);
  }
  {
    Distro d;
    d.name = "CentOS 6 with the old top and no systemd";
    d.tools["cat"] = catTool({{"/etc/os-release", std::nullopt},
                              {"/usr/lib/os-release", std::nullopt},
                              {"/proc/meminfo", meminfo(4000000, 500000, -1)}});
    d.tools["lsb_release"] = "echo 'CentOS release 6.10 (Final)'\n";
    // Rejecting "uptime -p" leaves uptime "Unknown". Together with systemctl's 127, this makes the
    // status "warning" and the log "partial".
    d.tools["uptime"] = "echo \"uptime: invalid option -- 'p'\" >&2\nexit 1\n";
    d.tools["top"] = print(kTopOld);
    d.tools["ps"] = print(psListing(4));
    d.tools["df"] = dfTool(true);
    d.tools["systemctl"] = "echo 'bash: systemctl: command not found' >&2\nexit 127\n";
    d.tools["dnf"] = "exit 127\n";
    d.tools["apt"] = "exit 127\n";
    d.os = "CentOS release 6.10 (Final)";
    d.osType = "debian";  // the fallback never names another type
    d.uptime = "Unknown";
    d.cpu = 3;
    // With no MemAvailable: free 500000 + buffers 125184 + cached 2651260 = 3276444 of 4000000.
    // That leaves 723556 used, about 18.09%, giving 18.
    d.memory = 18;
    // Both os-release reads fail, so lsb_release follows them, and top is run in place of the
    // /proc/stat read.
    d.commands = {kUptime, kEtcOs, kUsrOs, kLsb, kTop, kMeminfo, kPs, kDfT, kRunningServicesCommand,
                  kFailedServicesCommand, kDockerContainersCommand, kSELinuxModeCommand, kVirshListCommand,
                  kAptUpdatesCommand, kRebootRequiredCommand};
    d.status = "warning";
    d.summary = "Probe completed with warnings: uptime: command failed with exit code 1; "
                "services: command failed with exit code 127";
    d.webServer = "unknown";
    d.mounts = 3;
    d.lastMountType = "xfs";
    d.selinuxMode = "disabled";
    d.updates = 0;
    out.push_back(d);
  }
  return out;
}

class ProbeOverSsh : public ::testing::Test {
 protected:
  // One sshd and client home serve the whole suite. They are released in TearDownTestSuite, and a
  // null server_ makes every test skip in SetUp.
  static void SetUpTestSuite() {
    if (!canRunSshd()) return;
    server_ = SshdServer::start().release();
    home_ = new ClientHome();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete home_;
    server_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    env_ = std::make_unique<ScopedHome>(*home_);
  }

  static SshdServer* server_;
  static ClientHome* home_;
  std::unique_ptr<ScopedHome> env_;
};
SshdServer* ProbeOverSsh::server_ = nullptr;
ClientHome* ProbeOverSsh::home_ = nullptr;

TEST_F(ProbeOverSsh, DistributionFixtures) {
  for (const Distro& d : distros()) {
    SCOPED_TRACE(d.name);
    std::string user = server_->addUser();
    server_->authorize(user, *home_);
    // Every case gets a fresh user, so no case sees another's fake tools.
    for (const auto& [tool, body] : d.tools) server_->installTool(user, tool, body);
    store::Connection c = server_->connection(user);
    c.id = 7;

    auto [s, err] = probeConnectionSnapshot(c);
    ASSERT_FALSE(err) << err->message << "\n" << server_->log();
    ASSERT_EQ(s.probeLogs.size(), 1u);
    const ProbeLog& log = s.probeLogs[0];
    std::vector<std::string> ran;
    for (const auto& pc : log.commands) ran.push_back(pc.command);
    EXPECT_EQ(ran, d.commands);
    EXPECT_EQ(s.status, d.status) << log.summary;
    if (!d.summary.empty()) EXPECT_EQ(log.summary, d.summary);
    // Snapshot "online" corresponds to log "success"; any other status to "partial".
    EXPECT_EQ(log.status, d.status == "online" ? "success" : "partial");

    EXPECT_EQ(s.os, d.os);
    EXPECT_EQ(s.osType, d.osType);
    EXPECT_EQ(s.uptime, d.uptime);
    if (d.cpu) EXPECT_EQ(s.cpu, *d.cpu);
    EXPECT_GE(s.cpu, 0);
    EXPECT_LE(s.cpu, 100);
    EXPECT_EQ(s.memory, d.memory);
    ASSERT_TRUE(s.topCpuProcesses && s.topMemoryProcesses);
    EXPECT_LE(s.topCpuProcesses->size(), 10u);
    EXPECT_EQ(s.topCpuProcesses->size(), s.topMemoryProcesses->size());
    ASSERT_TRUE(s.diskMounts);
    ASSERT_EQ(s.diskMounts->size(), d.mounts);
    EXPECT_EQ(s.diskMounts->front().path, "/");
    EXPECT_EQ(s.diskMounts->back().type, d.lastMountType);
    EXPECT_EQ(s.failedServiceNames, d.failed);
    EXPECT_EQ(s.failedServices, d.failed ? static_cast<std::int64_t>(d.failed->size()) : 0);
    EXPECT_EQ(s.failedServiceLogs.size(), d.failed ? d.failed->size() : 0u);
    EXPECT_EQ(s.webServer, d.webServer);
    EXPECT_EQ(s.selinux.mode, d.selinuxMode);
    EXPECT_EQ(s.vms, d.vms);
    EXPECT_EQ(s.updates.total, d.updates);
    EXPECT_TRUE(s.availableUpdates.empty());
    // Nothing the login shell prints on start-up leaks into a command's output.
    for (const auto& pc : log.commands) EXPECT_EQ(pc.output.find(kBannerStdout), std::string::npos) << pc.command;
  }
}

// Binds an ephemeral loopback port, reads its number and closes it without listening, so a
// connection to it is refused.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

TEST_F(ProbeOverSsh, UnreachableServerGivesTheOfflineSnapshot) {
  store::Connection c;
  c.id = 9;
  c.name = "down";
  c.host = "127.0.0.1";
  c.port = closedPort();
  c.username = "nobody";
  c.tagIDs = std::vector<std::string>{"a"};
  auto [s, err] = probeConnectionSnapshot(c);
  ASSERT_TRUE(err);
  nlohmann::json j = s;
  EXPECT_EQ(j["status"], "offline");
  EXPECT_EQ(j["osType"], "debian");
  EXPECT_EQ(j["uptime"], "Unknown");
  EXPECT_EQ(j["webServer"], "unknown");
  EXPECT_EQ(j["selinux"]["mode"], "unknown");
  EXPECT_TRUE(j["failedServiceNames"].is_null());
  // The offline snapshot writes these lists as empty arrays, while failedServiceNames stays null.
  for (const char* key : {"availableUpdates", "services", "websites", "containers", "virtualMachines", "diskMounts",
                          "topCpuProcesses", "topMemoryProcesses", "changes"})
    EXPECT_EQ(j[key], nlohmann::json::array()) << key;
  EXPECT_EQ(j["tagIds"], nlohmann::json::array({"a"}));
  ASSERT_EQ(j["probeLogs"].size(), 1u);
  EXPECT_EQ(j["probeLogs"][0]["status"], "failure");
  // The failure log has zero duration, no commands, and the connection error as its summary.
  EXPECT_EQ(j["probeLogs"][0]["duration"], 0);
  EXPECT_EQ(j["probeLogs"][0]["commands"], nlohmann::json::array());
  EXPECT_EQ(j["probeLogs"][0]["summary"], err->message);
}

// Port 0 dials 22 and an empty user logs in as root; the snapshot still shows
// what was saved.
TEST(ProbeDefaults, PortZeroAndEmptyUserAreKeptInTheSnapshot) {
  if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  SshdOptions o;
  o.hosts = {"127.5.0.22"};
  o.port = 22;
  std::unique_ptr<SshdServer> server;
  try {
    server = SshdServer::start(o);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 22 on 127.5.0.22 unavailable: " << e.what();
  }
  ClientHome home;
  ScopedHome env(home);
  server->authorize("root", home);
  store::Connection c;
  c.id = 3;
  c.name = "defaults";
  c.host = "127.5.0.22";
  // Port 0 and the empty username are sent as saved; the snapshot must repeat them unchanged even
  // though 22 and root were used.
  c.port = 0;
  auto [s, err] = probeConnectionSnapshot(c);
  ASSERT_FALSE(err) << err->message << "\n" << server->log();
  EXPECT_NE(s.status, "offline");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.username, "");
  EXPECT_FALSE(s.os.empty());
  ASSERT_FALSE(s.probeLogs.at(0).commands.empty());
  // Connected at all means port 22 and root were used: only root is authorised
  // and only port 22 listens on that address.
  EXPECT_TRUE(readFile(home.knownHostsPath()).starts_with("127.5.0.22 "));
}

// Returns the first PRETTY_NAME value with one pair of surrounding double quotes removed, or empty
// if there is none.
std::string localPrettyName() {
  std::ifstream f("/etc/os-release");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

// Reads "key value" pairs and discards the rest of each line, then rounds (total − available) /
// total × 100. For example, 4000000 total with 3000000 available gives 25.
int localMemoryPercent() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  double value = 0, total = 0, avail = 0;
  std::string unit;
  while (f >> key >> value) {
    std::getline(f, unit);
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") avail = value;
  }
  return static_cast<int>(std::lround((total - avail) / total * 100));
}

TEST_F(ProbeOverSsh, ThisMachineWithoutFakeTools) {
  std::string user = server_->addUser();
  server_->authorize(user, *home_);
  auto [s, err] = probeConnectionSnapshot(server_->connection(user));
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(s.os, localPrettyName());
  ASSERT_TRUE(s.diskMounts);
  bool root = false;
  for (const auto& m : *s.diskMounts) root = root || m.path == "/";
  EXPECT_TRUE(root) << nlohmann::json(*s.diskMounts).dump();
  // A 5-point margin allows for memory use changing between the probe and this read.
  EXPECT_NEAR(s.memory, localMemoryPercent(), 5);
  ASSERT_TRUE(s.topCpuProcesses && s.topMemoryProcesses);
  EXPECT_LE(s.topCpuProcesses->size(), 10u);
  EXPECT_LE(s.topMemoryProcesses->size(), 10u);
  EXPECT_FALSE(s.topCpuProcesses->empty());
  EXPECT_GE(s.cpu, 0);
  EXPECT_LE(s.cpu, 100);
  // The real uptime is run with no fake, so its pretty form starting with "up " must come through.
  EXPECT_TRUE(s.uptime.starts_with("up ")) << s.uptime;
}

}  // namespace
}  // namespace corvelle::probe
