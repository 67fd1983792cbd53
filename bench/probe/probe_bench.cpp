// Probe figures against a private sshd on this machine (no fake tools):
//  1. one probe: wall time against the sum of the commands' own durations
//     (overhead ratio, aim <= 1.15) and against the same commands in one
//     OpenSSH exec;
//  2. a fleet of 24 connections over 4 loopback addresses at 6 slots: total
//     wall time against ceil(24/6) x one probe;
//  3. the backend's peak RSS and CPU time during the fleet probe (aim: CPU
//     time per probe under 20 ms).
// Prints figures only; it never fails on a timing.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "probe/probe_service.hpp"
#include "probe/snapshot.hpp"
#include "shell/events.hpp"
#include "store/database.hpp"
#include "support/sshd_harness.hpp"

using namespace corvelle;
using namespace corvelle::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady-clock interval to fractional milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Gives user plus system CPU time of the whole process, in ms. Seconds and microseconds are summed
// separately. Example: user 1 s 200,000 us and system 0 s 300,000 us give 1000 + 500 = 1500 ms.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Takes a copy, so sorting leaves the caller's vector in its order. With an even count it picks
// the upper middle value; with four values it takes index 2. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The round count comes from the first argument and is at least 1. A non-numeric argument makes
  // atoi return 0, which becomes 1.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!canRunSshd()) {
    std::printf("probe_bench: needs root and /usr/sbin/sshd; skipped\n");
    return 0;
  }
  probe::registerProbeEvents();
  SshdOptions opts;
  // Four loopback addresses, used below through host(0) and host(i % 4).
  opts.addresses = 4;
  auto server = SshdServer::start(opts);
  ClientHome home;
  ScopedHome env(home);
  std::string user = server->addUser();
  server->authorize(user, home);
  store::Connection conn = server->connection(user);
  conn.id = 1;

  // ---- 1. one probe ----
  probe::probeConnectionSnapshot(conn);  // warm-up: host key, caches
  std::vector<double> walls, sums, connects;
  std::vector<std::string> commands;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto out = probe::probeConnectionSnapshot(conn);
    double wall = ms(Clock::now() - t0);
    if (out.error) {
      std::printf("probe failed: %s\n", out.error->message.c_str());
      return 1;
    }
    // at(0) throws std::out_of_range if the snapshot carries no probe log.
    const auto& log = out.snapshot.probeLogs.at(0);
    double sum = 0;
    for (const auto& c : log.commands) sum += static_cast<double>(c.duration);
    walls.push_back(wall);
    sums.push_back(sum);
    // The connect figure is the wall time minus the log's own duration: whatever happened outside
    // the span the log covers.
    connects.push_back(wall - static_cast<double>(log.duration));
    // The command list is taken from the first timed round only. The OpenSSH comparison below
    // reuses that list.
    if (commands.empty()) {
      for (const auto& c : log.commands) commands.push_back(c.command);
      auto byTime = log.commands;
      // Sorts by duration, longest first. At most four lines are printed, each command cut to 70
      // characters.
      std::sort(byTime.begin(), byTime.end(), [](auto& a, auto& b) { return a.duration > b.duration; });
      std::printf("slowest commands of the first probe\n");
      for (std::size_t k = 0; k < std::min<std::size_t>(4, byTime.size()); ++k)
        std::printf("  %6lld ms  %.70s\n", static_cast<long long>(byTime[k].duration), byTime[k].command.c_str());
    }
  }
  double wall = median(walls), sum = median(sums);
  std::printf("single probe (%d rounds, median)\n", rounds);
  std::printf("  commands logged            %zu\n", commands.size());
  std::printf("  wall time                  %8.1f ms (connect+auth+close %.1f ms)\n", wall, median(connects));
  std::printf("  sum of command durations   %8.1f ms\n", sum);
  // The ratio is printed as 0 when the summed durations are 0, so it never divides by zero.
  std::printf("  overhead ratio             %8.2f   (aim <= 1.15; the wall time also holds the CPU\n"
              "                                       collector's unlogged top run, first sample and pause)\n",
              sum > 0 ? wall / sum : 0.0);

  // The same commands in one OpenSSH exec.
  std::string script;
  // Each command runs in its own subshell with its output thrown away. The commands are joined by
  // "; ", so a failing command does not stop the ones after it.
  for (const auto& c : commands) script += "(" + c + ") >/dev/null 2>&1; ";
  // Ignores any user config and uses only the client key. It skips host-key checks and stays in
  // batch mode, so the exec can never stop at a prompt.
  std::vector<std::string> ssh = {"ssh", "-F", "/dev/null", "-i", home.keyPath("id_ed25519"), "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR", "-p", std::to_string(server->port()),
                                  user + "@" + server->host(0), script};
  std::vector<double> execs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    // runProgram's result is ignored. Each timing includes spawning the ssh process.
    runProgram(ssh);
    execs.push_back(ms(Clock::now() - t0));
  }
  double exec = median(execs);
  std::printf("  one OpenSSH exec, same commands %8.1f ms; probe / exec = %.2f\n", exec,
              exec > 0 ? wall / exec : 0.0);

  // ---- 2. and 3. fleet of 24 ----
  TempDir config("corvelle-probe-bench");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  {
    // The database is opened only after XDG_CONFIG_HOME points at the temporary directory. The
    // handle is destroyed at the end of this block, before the service starts.
    auto db = store::openDefault({store::Table::Connections});
    if (!db) {
      std::printf("database: %s\n", db.error().message.c_str());
      return 1;
    }
    // Inserts 24 rows whose hosts cycle over the four addresses: fleet-00 goes to host(0) and
    // fleet-05 to host(1). A statement is prepared on each pass, and its run result is ignored.
    for (int i = 0; i < 24; ++i) {
      auto st = (*db)->prepare(
          "INSERT INTO connections (name, host, port, username, force_ipv4, use_tls, notes, tag_ids) "
          "VALUES (?, ?, ?, ?, 0, 0, '', '[]')");
      st->bind(1, text::format("fleet-%02d", i)).bind(2, server->host(i % 4)).bind(3, std::int64_t{server->port()})
          .bind(4, user);
      (void)st->run();
    }
  }
  probe::ProbeService svc;
  if (auto st = svc.startup(); !st) {
    std::printf("startup: %s\n", st.error().message.c_str());
    return 1;
  }
  // Host keys of the other addresses first, so the fleet run is steady state.
  (void)svc.ProbeConnections();
  // CPU time is measured for the whole process, so it includes every thread the service runs.
  double cpu0 = cpuMs();
  auto t0 = Clock::now();
  auto fleet = svc.ProbeConnections();
  double fleetWall = ms(Clock::now() - t0);
  double cpu = cpuMs() - cpu0;
  int offline = 0;
  // Offline snapshots are counted only when the fleet call succeeded; a failed call leaves the
  // count at 0.
  if (fleet)
    for (const auto& s : *fleet) offline += s.status == "offline";
  // The ideal is the number of slot-sized waves times the median single-probe wall time. With
  // kProbeSlotCount at 6, that is ceil(24 / 6) = 4 waves, so 4 × wall.
  double ideal = std::ceil(24.0 / probe::kProbeSlotCount) * wall;
  std::printf("fleet of 24 at %d slots\n", probe::kProbeSlotCount);
  std::printf("  total wall time            %8.1f ms (%d offline)\n", fleetWall, offline);
  std::printf("  ceil(24/6) x one probe     %8.1f ms; ratio %.2f\n", ideal, ideal > 0 ? fleetWall / ideal : 0.0);
  // The per-probe figure divides the total CPU time by all 24 connections.
  std::printf("  backend CPU time           %8.1f ms, %.2f ms per probe (aim < 20)\n", cpu, cpu / 24);
  std::printf("  backend peak RSS           %8ld KiB\n", peakRssKb());
  (void)svc.shutdown();
  // Flushes the event bus before the process exits.
  shell::bus().flush();
  return 0;
}
