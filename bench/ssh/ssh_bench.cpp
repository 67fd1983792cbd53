// SSH transport figures against a private loopback sshd:
//   - connect + authenticate time,
//   - round trip of `true` over the persistent shell,
//   - 15 typical probe commands over one client versus the same commands in
//     one exec of the OpenSSH client (the floor), and their ratio.
// Prints figures only; never fails on timings. Needs root (creates a user).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ssh/ssh_client.hpp"
#include "support/sshd_harness.hpp"

using namespace corvelle;
using namespace corvelle::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Converts an interval to fractional milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on a copy. An even count takes the upper middle value, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fifteen shell commands. The ones that may be missing or failing on the host end in "2>/dev/null
// || true", so their failure shows no error and still exits with status 0.
const std::vector<std::string> kProbeCommands = {
    "cat /etc/os-release",
    "cat /proc/uptime",
    "cat /proc/loadavg",
    "nproc",
    "cat /proc/meminfo",
    "df -P -B1 2>/dev/null",
    "ps -eo pid,comm,%cpu,%mem --sort=-%cpu | head -n 6",
    "ps -eo pid,comm,%cpu,%mem --sort=-%mem | head -n 6",
    "uname -r",
    "hostname",
    "command -v apt-get dnf pacman",
    "systemctl --failed --no-legend 2>/dev/null || true",
    "docker ps --format '{{.Names}}' 2>/dev/null || true",
    "command -v getenforce || true",
    "ls /etc/nginx/sites-enabled 2>/dev/null || true",
};

}  // namespace

int main() {
  try {
    auto server = SshdServer::start();
    std::string user = server->addUser();
    ClientHome home(ClientHome::Options{true, false});
    server->authorize(user, home);
    ScopedHome env(home);
    auto conn = server->connection(user);

    // Warm up: first contact records the host key.
    {
      auto c = ssh::SSHClient::NewSSHClient(conn);
      if (!c || !(*c)->Connect()) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
      }
    }

    const int rounds = 10;
    std::vector<double> connectMs, rttMs, oursMs, floorMs;
    // Each round builds a fresh client and times creation plus Connect. Neither result is checked
    // here.
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto c = ssh::SSHClient::NewSSHClient(conn);
      (void)(*c)->Connect();
      connectMs.push_back(ms(Clock::now() - t0));
      (*c)->Run("true");  // opens and primes the shell
      // Twenty timed round trips per round, 200 samples in all.
      for (int k = 0; k < 20; ++k) {
        auto r0 = Clock::now();
        (*c)->Run("true");
        rttMs.push_back(ms(Clock::now() - r0));
      }
    }

    // "ours" covers creating the client, connecting, running the 15 commands and Close. The floor
    // is one exec of the OpenSSH client, including the process spawn.
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      auto c = ssh::SSHClient::NewSSHClient(conn);
      (void)(*c)->Connect();
      for (const auto& cmd : kProbeCommands) (*c)->Run(cmd);
      (void)(*c)->Close();
      oursMs.push_back(ms(Clock::now() - t0));

      std::string joined;
      // Joins the commands with "; " between them and nothing before the first.
      for (const auto& cmd : kProbeCommands) joined += (joined.empty() ? "" : "; ") + cmd;
      std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-i", home.keyPath("id_ed25519"),
                                       "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                       "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                       "-p", std::to_string(server->port()), user + "@127.0.0.1", joined};
      auto f0 = Clock::now();
      std::string out;
      runProgram(argv, &out);
      floorMs.push_back(ms(Clock::now() - f0));
    }

    double conn_ = median(connectMs), rtt = median(rttMs), ours = median(oursMs), floor = median(floorMs);
    // The aim allows 20% over the floor plus one shell round trip per command. Example: floor 80
    // ms and rtt 0.5 ms give 96 + 15 × 0.5 = 103.5 ms.
    double target = 1.2 * floor + kProbeCommands.size() * rtt;
    std::printf("ssh connect+auth (median of %d):            %8.2f ms\n", rounds, conn_);
    std::printf("round trip of `true` on the shell (median): %8.2f ms\n", rtt);
    std::printf("15 probe commands, one client (median):     %8.2f ms\n", ours);
    std::printf("same in one OpenSSH exec, the floor:        %8.2f ms\n", floor);
    std::printf("ratio ours / floor:                         %8.2f x\n", ours / floor);
    std::printf("aim (1.2 x floor + 15 round trips):         %8.2f ms  -> %s\n", target,
                ours <= target ? "within" : "over");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ssh_bench: %s\n", e.what());
    return 1;
  }
}
