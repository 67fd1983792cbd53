// ProbeService against a private sshd: fan-out over the six probe slots,
// events, ordering, dead servers, and the calls through the bridge.
#include "probe/probe_service.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/events.hpp"
#include "shell/registry.hpp"
#include "store/database.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::probe {
namespace {

using namespace testsupport;

// Events are registered once per process, as the program does at start.
void registerOnce() {
  // The static flag lives for the whole test binary, so tests after the first skip the
  // registration instead of repeating it.
  static std::once_flag once;
  std::call_once(once, [] { registerProbeEvents(); });
}

// Collects "probe:update" events while alive.
class EventLog {
 public:
  EventLog() {
    // The callback captures this, and the destructor unsubscribes before the members go away. The
    // mutex guards events_ because the callback and take() may run on different threads.
    id_ = shell::bus().subscribe([this](const shell::EventRecord& e) {
      if (e.name != kProbeUpdateEvent) return;
      std::lock_guard lock(mu_);
      events_.push_back(nlohmann::json::parse(e.dataJson));
    });
  }
  ~EventLog() { shell::bus().unsubscribe(id_); }
  std::vector<nlohmann::json> take() {
    // Flushing first delivers anything already published, and exchange empties the list, so each
    // take returns only events since the last one.
    shell::bus().flush();
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::uint64_t id_;
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
};

// XDG_CONFIG_HOME pointed at a fresh directory for the test's database.
class ScopedConfigDir {
 public:
  // dir_ is built before this body runs, so its path exists when set. The old value is kept so the
  // destructor can restore it, or unset the variable if there was none.
  ScopedConfigDir() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~ScopedConfigDir() {
    if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }

 private:
  TempDir dir_{"corvelle-probe-config"};
  std::optional<std::string> old_;
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
// returns a value. The return value is the new row's id.
std::uint64_t insertConnection(store::Database& db, const store::Connection& c) {
  auto st = db.prepare(
      "INSERT INTO connections (name, host, port, username, force_ipv4, use_tls, notes, tag_ids) "
      "VALUES (?, ?, ?, ?, 0, 0, '', '[]')");
  EXPECT_TRUE(st) << st.error().message;
  st->bind(1, c.name).bind(2, c.host).bind(3, c.port).bind(4, c.username);
  auto run = st->run();
  EXPECT_TRUE(run) << run.error().message;
  return static_cast<std::uint64_t>(db.lastInsertRowId());
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The socket
// closes without listening, so connections to that port find nothing there.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

store::Connection deadConnection(const std::string& name) {
  store::Connection c;
  c.name = name;
  c.host = "127.0.0.1";
  c.port = closedPort();
  c.username = "nobody";
  return c;
}

// Before startup both calls report "database not initialized". After startup an empty table gives
// an empty list, and an unknown id gives "record not found" with no event. After shutdown the
// first error returns.
TEST(ProbeServiceLifecycle, CallsBeforeStartupAndUnknownIds) {
  registerOnce();
  ClientHome home;
  ScopedHome env(home);
  ScopedConfigDir config;
  ProbeService svc;
  auto all = svc.ProbeConnections();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "database not initialized");
  auto one = svc.ProbeConnection(1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "database not initialized");

  ASSERT_TRUE(svc.startup());
  EventLog events;
  auto none = svc.ProbeConnections();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  auto missing = svc.ProbeConnection(12345);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "record not found");
  EXPECT_TRUE(events.take().empty()) << "no probe, no event";

  EXPECT_TRUE(svc.shutdown());
  EXPECT_EQ(svc.ProbeConnection(1).error().message, "database not initialized");
}

TEST(ProbeServiceLifecycle, SingleProbeWaitsForAFreeSlot) {
  registerOnce();
  ClientHome home;
  ScopedHome env(home);
  ScopedConfigDir config;
  ProbeService svc;
  ASSERT_TRUE(svc.startup());
  std::uint64_t id;
  {
    auto db = store::openDefault({store::Table::Connections});
    ASSERT_TRUE(db);
    id = insertConnection(**db, deadConnection("dead"));
  }
  EventLog events;
  // The test takes every slot itself from the same pool ProbeConnection draws on, so the probe
  // thread must block until a slot is released.
  for (int i = 0; i < kProbeSlotCount; ++i) svc.acquireProbeSlot();
  std::atomic<bool> done{false};
  Result<ServerSnapshot> result;
  std::thread t([&] {
    result = svc.ProbeConnection(id);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "all six slots are taken";
  svc.releaseProbeSlot();
  t.join();
  // Slots 1 to kProbeSlotCount-1 are returned after the join, leaving the pool as it was.
  for (int i = 1; i < kProbeSlotCount; ++i) svc.releaseProbeSlot();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, "offline");
  EXPECT_EQ(result->probeLogs.at(0).status, "failure");
  auto got = events.take();
  ASSERT_EQ(got.size(), 1u);
  // The event carries the id as a string, not a number.
  EXPECT_EQ(got[0]["id"], std::to_string(id));
}

// Nine live connections and one dead one are probed at once. The results must come back sorted by
// name, each server must send one event, and concurrency must stay within kProbeSlotCount while
// still reaching at least 2.
TEST(ProbeServiceFanOut, TenServersSixAtATime) {
  if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  registerOnce();
  auto server = SshdServer::start();
  ClientHome home;
  ScopedHome env(home);
  ScopedConfigDir config;
  std::string user = server->addUser();
  server->authorize(user, home);

  // Every login shell registers itself while it lives and records the most
  // shells it ever saw alive at once.
  TempDir count("corvelle-probe-count");
  ::chmod(count.path().c_str(), 0777);
  const std::string d = count.path();
  // Each login shell writes a file named by its pid under live/ and a trap removes it on exit.
  // Under flock on descriptor 9 the shell counts the live files and raises max when the count is
  // higher. fake-bin goes first on PATH so the installed tools shadow the real ones.
  server->setProfile(user, "mkdir -p " + d + "/live 2>/dev/null\n"
                           "touch " + d + "/live/$$\n"
                           "trap 'rm -f " + d + "/live/$$' EXIT\n"
                           "( flock 9; n=$(ls " + d + "/live | wc -l); m=$(cat " + d + "/max 2>/dev/null || echo 0);"
                           " [ \"$n\" -gt \"$m\" ] && echo \"$n\" > " + d + "/max ) 9>" + d + "/lock\n"
                           "export PATH=\"$HOME/fake-bin:$PATH\"\n");
  // Long enough for the probes to overlap.
  server->installTool(user, "uptime", "sleep 0.4\necho 'up 1 day'\n");
  // Cheap stand-ins for the slow real tools, so ten probes stay quick.
  for (const char* tool : {"docker", "apt", "top", "systemctl", "ps"}) server->installTool(user, tool, "exit 0\n");

  ProbeService svc;
  ASSERT_TRUE(svc.startup());
  std::vector<std::string> names;
  {
    auto db = store::openDefault({store::Table::Connections});
    ASSERT_TRUE(db);
    // Inserted out of name order; one of them is a dead server.
    for (int i : {7, 2, 9, 0, 5, 3, 8, 1, 6}) {
      store::Connection c = server->connection(user);
      c.name = text::format("srv-%02d", i);
      insertConnection(**db, c);
      names.push_back(c.name);
    }
    insertConnection(**db, deadConnection("srv-04-dead"));
    names.push_back("srv-04-dead");
  }
  // Expected order: srv-00 to srv-09, with srv-04-dead sorting between srv-03 and srv-05.
  std::sort(names.begin(), names.end());

  // A second witness on the server side: sshd's own session processes.
  std::atomic<bool> stop{false};
  std::atomic<int> maxSessions{0};
  // The sampler is the only writer of maxSessions, so the unlocked check-then-store keeps the true
  // maximum. It polls every 40 ms until stop is set.
  std::thread sampler([&] {
    while (!stop) {
      try {
        int n = server->sessionCount(user);
        if (n > maxSessions) maxSessions = n;
      } catch (const std::exception&) {
        // A process vanished while being read; the next sample counts again.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });

  EventLog events;
  // ProbeConnections returns only after every probe is done, so stopping the sampler right after
  // it covers the whole run.
  auto result = svc.ProbeConnections();
  stop = true;
  sampler.join();
  ASSERT_TRUE(result) << result.error().message;

  ASSERT_EQ(result->size(), 10u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((*result)[i].hostname, names[i]);
    if (names[i] == "srv-04-dead") {
      EXPECT_EQ((*result)[i].status, "offline");
    } else {
      // The first log's summary is printed when a live server comes back offline.
      EXPECT_NE((*result)[i].status, "offline") << (*result)[i].probeLogs.at(0).summary;
      EXPECT_EQ((*result)[i].uptime, "up 1 day");
    }
  }
  auto got = events.take();
  // One event per connection, the dead one included.
  EXPECT_EQ(got.size(), 10u);
  std::set<std::string> seen;
  for (const auto& e : got) seen.insert(e["hostname"].get<std::string>());
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));

  int maxShells = std::stoi(readFile(d + "/max"));
  RecordProperty("maxShells", maxShells);
  RecordProperty("maxSessions", maxSessions.load());
  // Both the shell count and sshd's session count must stay within the slot limit; maxShells of at
  // least 2 shows the probes overlapped.
  EXPECT_LE(maxShells, kProbeSlotCount);
  EXPECT_GE(maxShells, 2) << "probes ran in parallel";
  EXPECT_LE(maxSessions.load(), kProbeSlotCount);
  // The count of server connections for the user must fall to 0, so no client is left open.
  EXPECT_EQ(server->waitConnectionCount(user, 0), 0) << "every client was closed";
}

TEST(ProbeServiceBridge, BoundMethodsAnswerJson) {
  registerOnce();
  ClientHome home;
  ScopedHome env(home);
  ScopedConfigDir config;
  ProbeService svc;
  ASSERT_TRUE(svc.startup());
  std::uint64_t id;
  {
    auto db = store::openDefault({store::Table::Connections});
    ASSERT_TRUE(db);
    id = insertConnection(**db, deadConnection("dead"));
  }
  shell::MethodRegistry registry;
  svc.bind(registry);
  EXPECT_FALSE(registry.takeBindError());
  // bind registers every method under the "main.ProbeService." prefix.
  for (const char* m : {"ProbeConnections", "ProbeConnection", "ProbeUpdates", "ProbeSELinux", "RunSystemUpdate",
                        "RunDnfUpdate", "GetSystemUpdateStatus"})
    EXPECT_TRUE(registry.resolve(std::nullopt, std::string("main.ProbeService.") + m)) << m;

  // callRaw takes the arguments as a JSON array, here just the connection id.
  auto one = registry.callRaw(std::nullopt, "main.ProbeService.ProbeConnection", "[" + std::to_string(id) + "]");
  ASSERT_TRUE(one.ok) << one.body;
  auto j = nlohmann::json::parse(one.body);
  EXPECT_EQ(j["status"], "offline");
  // An offline snapshot serialises failedServiceNames as null.
  EXPECT_TRUE(j["failedServiceNames"].is_null());

  auto all = registry.callRaw(std::nullopt, "main.ProbeService.ProbeConnections", "[]");
  ASSERT_TRUE(all.ok) << all.body;
  EXPECT_EQ(nlohmann::json::parse(all.body).size(), 1u);

  auto missing = registry.callRaw(std::nullopt, "main.ProbeService.ProbeConnection", "[999]");
  EXPECT_FALSE(missing.ok);
  // A failing call puts the error message in the body, here "record not found" for an unknown id.
  EXPECT_NE(missing.body.find("record not found"), std::string::npos) << missing.body;

  auto updates = registry.callRaw(std::nullopt, "main.ProbeService.ProbeUpdates", "[999]");
  EXPECT_FALSE(updates.ok);
  EXPECT_NE(updates.body.find("record not found"), std::string::npos) << updates.body;
}

}  // namespace
}  // namespace corvelle::probe
