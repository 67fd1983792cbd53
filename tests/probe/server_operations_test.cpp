// The on-demand server operations against a real OpenSSH server whose test
// users find fake package managers, SELinux tools, id and sudo first in PATH.
#include "probe/server_operations.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "shell/events.hpp"
#include "support/sshd_harness.hpp"

namespace corvelle::probe {
namespace {

using namespace corvelle::testsupport;
using namespace std::chrono_literals;

// ---- pure helpers ----

TEST(UpdateCommandForOSType, ManagersAndGuard) {
  // The guard that every update command line begins with. Root gets an empty prefix and a user
  // with passwordless sudo gets "sudo -n ". Anyone else gets the refusal message and exit 1 before
  // the package manager can run.
  const std::string prefix =
      "if [ \"$(id -u)\" -eq 0 ]; then PFX=\"\"; elif command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null "
      "2>&1; then PFX=\"sudo -n \"; else echo 'Root or passwordless sudo is required to apply updates'; exit 1; fi;";
  struct Case {
    const char* osType;
    const char* manager;
    std::string line;
  };
  // Entries with an empty line check only the manager mapping. For example, "ubuntu" shares apt
  // with "debian" and "rhel" shares dnf with "fedora", so their full command lines are not spelled
  // out again.
  const Case cases[] = {
      {"debian", "apt",
       prefix + " ${PFX}env DEBIAN_FRONTEND=noninteractive apt-get update && ${PFX}env DEBIAN_FRONTEND=noninteractive "
                "apt-get upgrade -y"},
      {"ubuntu", "apt", ""},
      {"fedora", "dnf", prefix + " ${PFX}dnf update -y"},
      {"rhel", "dnf", ""},
      {"arch", "pacman", prefix + " ${PFX}pacman -Syu --noconfirm"},
  };
  for (const auto& c : cases) {
    auto got = updateCommandForOSType(c.osType);
    ASSERT_TRUE(got) << c.osType;
    EXPECT_EQ(got->manager, c.manager);
    if (!c.line.empty()) {
      EXPECT_EQ(got->commandLine, c.line);
    }
  }
  // Matching is exact and case-sensitive: "Debian" is rejected where "debian" is accepted. Each
  // rejection carries the given name after the fixed text.
  for (const char* bad : {"Debian", "suse", ""}) {
    auto got = updateCommandForOSType(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, std::string("unsupported os type for automatic updates: ") + bad);
  }
}

// trimForStatus strips surrounding whitespace, then keeps at most the last N bytes. It drops any
// UTF-8 continuation bytes left at the front of the kept part.
TEST(TrimForStatus, BytesWithoutSplittingCharacters) {
  EXPECT_EQ(trimForStatus("  short \n", 10), "short");
  EXPECT_EQ(trimForStatus("abcdef", 6), "abcdef");
  // The tail is kept, not the head: "abcdef" limited to 4 bytes gives "cdef".
  EXPECT_EQ(trimForStatus("abcdef", 4), "cdef");
  // "é" is two bytes: a cut inside it drops the orphaned continuation byte.
  EXPECT_EQ(trimForStatus("x\u00e9yz", 3), "yz");
  EXPECT_EQ(trimForStatus("x\u00e9yz", 4), "\u00e9yz");
  // Four-byte character at the cut.
  EXPECT_EQ(trimForStatus("\U0001F600ab", 4), "ab");
  EXPECT_EQ(trimForStatus("\U0001F600ab", 6), "\U0001F600ab");
  EXPECT_EQ(trimForStatus("", 5), "");
  std::string big(10000, 'a');
  big.replace(6000, 4, "\U0001F600");
  // The emoji sits at bytes 6000–6003 of the 10000, exactly where the last 4000 begin. The cut
  // starts on its lead byte, so all 4000 bytes are kept.
  EXPECT_EQ(trimForStatus(big, 4000).size(), 4000u);
}

// A server that has never run reports an idle record with its id as a string, and id 0 is
// rejected. A RunSystemUpdate whose connection lookup fails returns the lookup's error and leaves
// the record idle.
TEST(GetSystemUpdateStatus, IdleAndInvalidId) {
  ProbeSlots slots;
  // The lookup fails for every id, so no SSH connection is attempted in this test.
  ServerOperations ops(slots, [](std::uint64_t) -> Result<store::Connection> { return fail("record not found"); });
  auto idle = ops.GetSystemUpdateStatus(42);
  ASSERT_TRUE(idle);
  EXPECT_EQ(nlohmann::json(*idle), nlohmann::json::parse(R"({"serverId":"42","state":"idle","inProgress":false,
      "message":"No update in progress","command":"","startedAt":"","updatedAt":"","finishedAt":"","lastOutput":""})"));
  auto zero = ops.GetSystemUpdateStatus(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "invalid server id");
  auto missing = ops.RunSystemUpdate(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "record not found");
  // The lookup failed before any state change, so server 7 still reads as idle and not queued.
  EXPECT_EQ(ops.GetSystemUpdateStatus(7)->state, "idle");
}

// ---- against the sshd harness ----

// Collects "system-update:status" events.
class StatusEvents {
 public:
  // The bus is shared by every test in the process, so the event type is registered only by the
  // first instance; later ones just subscribe.
  StatusEvents() {
    if (!shell::bus().isRegistered(kSystemUpdateStatusEvent))
      shell::bus().registerEvent<SystemUpdateStatus>(kSystemUpdateStatusEvent);
    // The lock and notify let waitFor, blocked on the test thread, see each event as this callback
    // appends it.
    id_ = shell::bus().subscribe([this](const shell::EventRecord& r) {
      if (r.name != kSystemUpdateStatusEvent) return;
      std::lock_guard lock(mu_);
      all_.push_back(nlohmann::json::parse(r.dataJson).get<SystemUpdateStatus>());
      cv_.notify_all();
    });
  }
  // Unsubscribing here stops the callback from touching members after the object is gone.
  ~StatusEvents() { shell::bus().unsubscribe(id_); }

  // Flushes the bus first so events already published are delivered before the matching ones are
  // copied out.
  std::vector<SystemUpdateStatus> of(std::uint64_t id) {
    shell::bus().flush();
    std::lock_guard lock(mu_);
    std::vector<SystemUpdateStatus> out;
    for (auto& s : all_)
      if (s.serverId == std::to_string(id)) out.push_back(s);
    return out;
  }
  // Waits for an event of the server whose message starts with `prefix`.
  bool waitFor(std::uint64_t id, const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // The predicate rescans the whole list on every wake-up. An event that arrived before the call
    // also counts, and false means the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& s : all_)
        if (s.serverId == std::to_string(id) && s.message.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SystemUpdateStatus> all_;
  std::uint64_t id_ = 0;
};

// A fake id that answers 0 to "id -u", so the update guard chooses the empty root prefix. Every
// other use passes through to the real id.
const char* kFakeRootId = "if [ \"$1\" = -u ]; then echo 0; else exec /usr/bin/id \"$@\"; fi\n";

// A fake cat that answers /etc/os-release with a PRETTY_NAME and ID built from `id` and hands any
// other path to the real cat. The ID line is what steers which update command a test gets.
std::string osReleaseCat(const std::string& id) {
  return "if [ \"$1\" = /etc/os-release ]; then printf 'PRETTY_NAME=\"Test " + id + "\"\\nID=" + id +
         "\\n'; exit 0; fi\nexec /bin/cat \"$@\"\n";
}

class ServerOpsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh sshd, client home and ServerOperations. Its lookup reads the
  // connections map that addServer fills and returns "record not found" for unknown ids.
  void SetUp() override {
    if (!canRunSshd()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    server = SshdServer::start();
    home = std::make_unique<ClientHome>();
    env = std::make_unique<ScopedHome>(*home);
    ops = std::make_unique<ServerOperations>(slots, [this](std::uint64_t id) -> Result<store::Connection> {
      auto it = connections.find(id);
      if (it == connections.end()) return fail("record not found");
      return it->second;
    });
  }

  // A new user with its own connection id.
  std::uint64_t addServer(std::string* userOut = nullptr) {
    std::string user = server->addUser();
    server->authorize(user, *home);
    store::Connection c = server->connection(user);
    // Ids are 100 plus the map size before insertion, so servers added in one test get 100, 101,
    // 102 and so on, without collisions.
    c.id = connections.size() + 100;
    connections[c.id] = c;
    users[c.id] = user;
    if (userOut) *userOut = user;
    return c.id;
  }
  // Installs a script under `name` for that server's user, ahead of the system tools in its PATH.
  void tool(std::uint64_t id, const std::string& name, const std::string& body) {
    server->installTool(users[id], name, body);
  }

  // Six probe slots here; the dropped-connection test builds its own one-slot pool to observe slot
  // release.
  ProbeSlots slots{6};
  std::unique_ptr<SshdServer> server;
  std::unique_ptr<ClientHome> home;
  std::unique_ptr<ScopedHome> env;
  std::map<std::uint64_t, store::Connection> connections;
  std::map<std::uint64_t, std::string> users;
  std::unique_ptr<ServerOperations> ops;
};

// Runs a real update against fake tools: the fake `id` reports root, and the host's own os-release
// picks apt. While the first run is still going, a second call must be refused without publishing
// any event. The final record must hold the tail of the output.
TEST_F(ServerOpsTest, AptUpgradeEventsRefusedSecondCallAndWholeOutput) {
  StatusEvents events;
  std::uint64_t id = addServer();
  tool(id, "id", kFakeRootId);
  // Progress over a moment, then 10,000 bytes of output.
  tool(id, "apt-get",
       "if [ \"$1\" = update ]; then echo 'Hit:1 http://deb.debian.org bookworm InRelease'; exit 0; fi\n"
       "[ \"$DEBIAN_FRONTEND\" = noninteractive ] || exit 9\n"
       "for i in 1 2 3; do echo \"Unpacking package $i\"; sleep 0.4; done\n"
       "head -c 9900 /dev/zero | tr '\\0' 'z'\n");

  auto first = std::async(std::launch::async, [&] { return ops->RunSystemUpdate(id); });
  ASSERT_TRUE(events.waitFor(id, "Applying updates with apt"));

  auto during = ops->GetSystemUpdateStatus(id);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->inProgress);
  std::size_t eventsBefore = events.of(id).size();
  auto second = ops->RunSystemUpdate(id);
  ASSERT_FALSE(second);
  // The refusal quotes the first run's startedAt, and the unchanged event count shows the refused
  // call published nothing.
  EXPECT_EQ(second.error().message, "an update is already in progress (started at " + during->startedAt + ")");
  EXPECT_EQ(events.of(id).size(), eventsBefore);

  auto result = first.get();
  ASSERT_TRUE(result) << result.error().message;
  // The whole output is returned, starting with the update step's line and then the upgrade's.
  // Reaching "Unpacking" also proves DEBIAN_FRONTEND was passed, since the fake exits 9 without
  // it.
  EXPECT_EQ(result->rfind("Hit:1 http://deb.debian.org bookworm InRelease\nUnpacking package 1", 0), 0u) << *result;
  // 9900 'z' bytes plus the preceding lines put the output above 10000 bytes.
  EXPECT_GE(result->size(), 10000u);

  auto seq = events.of(id);
  // Exactly four events: queued, detecting the OS, applying, completed.
  ASSERT_EQ(seq.size(), 4u);
  const char* states[] = {"queued", "running", "running", "completed"};
  const char* messages[] = {"Update queued", "Detecting operating system", "Applying updates with apt",
                            "System update completed"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seq[i].state, states[i]);
    EXPECT_EQ(seq[i].message, messages[i]);
    EXPECT_EQ(seq[i].startedAt, seq[0].startedAt);
    // Only the completed event is out of progress and carries finishedAt and lastOutput; the three
    // earlier ones have neither.
    EXPECT_EQ(seq[i].inProgress, i < 3);
    EXPECT_EQ(seq[i].finishedAt.empty(), i < 3);
    EXPECT_EQ(seq[i].lastOutput.empty(), i < 3);
  }
  EXPECT_TRUE(seq[0].command.empty());
  EXPECT_TRUE(seq[1].command.empty());
  // The command appears only from the "Applying" event on, once the OS type has chosen a manager.
  EXPECT_EQ(seq[2].command, updateCommandForOSType("debian")->commandLine);
  // lastOutput is the last 4000 bytes of the output, all 'z' because the 9900-byte run ends it.
  EXPECT_EQ(seq[3].lastOutput, result->substr(result->size() - 4000));
  EXPECT_EQ(seq[3].lastOutput, std::string(4000, 'z'));
  // The status query afterwards equals the last published event.
  EXPECT_EQ(*ops->GetSystemUpdateStatus(id), seq[3]);
}

TEST_F(ServerOpsTest, FailuresKeepTheTailAndAllowANewRun) {
  StatusEvents events;
  std::uint64_t id = addServer();
  tool(id, "id", kFakeRootId);
  tool(id, "cat", osReleaseCat("fedora"));
  // The printed line is 26 + 400 + 4 = 430 bytes. The status message keeps its last 280 bytes,
  // while lastOutput keeps all 430 because that is under the 4000-byte tail.
  std::string longError(400, 'e');
  tool(id, "dnf", "echo 'Error: transaction failed " + longError + " end'; exit 1\n");

  auto r = ops->RunSystemUpdate(id);
  ASSERT_FALSE(r);
  // The returned error names only the exit code; the printed text goes to the status record
  // instead.
  EXPECT_EQ(r.error().message, "system update failed: command failed with exit code 1");
  auto st = *ops->GetSystemUpdateStatus(id);
  std::string printed = "Error: transaction failed " + longError + " end";
  EXPECT_EQ(st.state, "failed");
  EXPECT_FALSE(st.inProgress);
  EXPECT_EQ(st.message, "System update failed: " + printed.substr(printed.size() - 280));
  EXPECT_EQ(st.lastOutput, printed);
  EXPECT_EQ(st.command, updateCommandForOSType("fedora")->commandLine);

  // A new run starts from a clean queued record.
  tool(id, "dnf", "echo done\n");
  auto again = ops->RunSystemUpdate(id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, "done");
  auto seq = events.of(id);
  // Searching from the second event skips the first run's queued event. The one found belongs to
  // the new run and must carry none of the failed run's command, finish time or output.
  auto queued = std::find_if(seq.begin() + 1, seq.end(), [](auto& s) { return s.state == "queued"; });
  ASSERT_NE(queued, seq.end());
  EXPECT_TRUE(queued->command.empty());
  EXPECT_TRUE(queued->finishedAt.empty());
  EXPECT_TRUE(queued->lastOutput.empty());
}

TEST_F(ServerOpsTest, PrivilegeChoice) {
  // Not root and no sudo: the prefix refuses with its message.
  std::uint64_t plain = addServer();
  // Without fake id or sudo, the guard refuses before the manager runs. So "must-not-run" is never
  // printed, and the refusal text becomes both message and output.
  tool(plain, "apt-get", "echo must-not-run\n");
  auto r = ops->RunSystemUpdate(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "system update failed: command failed with exit code 1");
  auto st = *ops->GetSystemUpdateStatus(plain);
  EXPECT_EQ(st.message, "System update failed: Root or passwordless sudo is required to apply updates");
  EXPECT_EQ(st.lastOutput, "Root or passwordless sudo is required to apply updates");

  // Passwordless sudo: every manager call goes through "sudo -n".
  std::uint64_t sudoer = addServer();
  // The fake sudo accepts only "-n" as its first argument, then exports VIA_SUDO and runs the
  // rest. pacman's echo therefore proves the call went through it.
  tool(sudoer, "sudo", "[ \"$1\" = -n ] || exit 1\nshift\nexport VIA_SUDO=yes\nexec \"$@\"\n");
  tool(sudoer, "cat", osReleaseCat("arch"));
  tool(sudoer, "pacman", "echo \"pacman $* via-sudo=$VIA_SUDO\"\n");
  auto s = ops->RunSystemUpdate(sudoer);
  ASSERT_TRUE(s) << s.error().message;
  // echo's trailing newline is absent, so the returned output is trimmed.
  EXPECT_EQ(*s, "pacman -Syu --noconfirm via-sudo=yes");
}

TEST_F(ServerOpsTest, UnreachableServerLeavesIdleAndNoEvent) {
  StatusEvents events;
  store::Connection c = server->connection(server->addUser());
  c.port = 1;  // nothing listens there
  c.id = 900;
  connections[c.id] = c;
  auto r = ops->RunSystemUpdate(900);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  // The connection fails before the record is touched: the state stays idle and not even a queued
  // event is published.
  EXPECT_EQ(ops->GetSystemUpdateStatus(900)->state, "idle");
  EXPECT_TRUE(events.of(900).empty());
}

// Reads the parent pid from /proc/<pid>/stat. Parsing starts after the last ')' because the
// command name may itself contain spaces or parentheses. The next fields are state, then ppid; an
// unreadable file gives 0, which ends the walk below.
pid_t parentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  char state;
  int ppid = 0;
  sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}
// The first line of /proc/<pid>/comm, or empty when the process is gone.
std::string commOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

TEST_F(ServerOpsTest, DroppedConnectionEndsTheRecordAndFreesTheSlot) {
  // One slot only: if the dropped run kept its slot, the acquire at the end would block past the 5
  // s check.
  ProbeSlots one(1);
  ServerOperations single(one, [this](std::uint64_t id) -> Result<store::Connection> { return connections.at(id); });
  StatusEvents events;
  std::uint64_t id = addServer();
  TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  // The directory is opened to all so the test user's fake apt-get can write its pid file there.
  runProgram({"chmod", "777", dir.path()});
  tool(id, "id", kFakeRootId);
  // $$ is the shell running the fake apt-get. sleep 60 keeps the command alive until the
  // connection is killed under it.
  tool(id, "apt-get", "echo $$ > " + pidFile + "\necho started\nsleep 60\n");

  auto run = std::async(std::launch::async, [&] { return single.RunSystemUpdate(id); });
  ASSERT_TRUE(events.waitFor(id, "Applying updates with apt"));
  pid_t pid = 0;
  // Polls up to 100 × 50 ms = 5 s for the pid file to be written.
  for (int i = 0; i < 100 && pid == 0; ++i) {
    std::ifstream f(pidFile);
    f >> pid;
    if (!pid) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(pid, 0);
  // Walk up to the sshd process serving this session and kill it: the TCP
  // connection drops under the running command.
  pid_t p = pid;
  while (p > 1 && commOf(p) != "sshd") p = parentOf(p);
  ASSERT_GT(p, 1);
  ::kill(p, SIGKILL);

  // 30 s is well under the fake's 60 s sleep, so finishing in time shows the dropped connection
  // ended the run.
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("system update failed: ", 0), 0u) << r.error().message;
  auto st = *single.GetSystemUpdateStatus(id);
  EXPECT_EQ(st.state, "failed");
  EXPECT_FALSE(st.inProgress);
  EXPECT_FALSE(st.finishedAt.empty());

  // The slot came back.
  auto took = std::async(std::launch::async, [&] { one.acquire(); one.release(); });
  EXPECT_EQ(took.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerOpsTest, ProbeUpdatesPerManager) {
  std::uint64_t apt = addServer();
  // The fake apt accepts only "list --upgradable" and exits 3 otherwise.
  tool(apt, "apt",
       "[ \"$1 $2\" = 'list --upgradable' ] || exit 3\n"
       "echo 'Listing... Done'\n"
       "echo 'openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.12 amd64 [upgradable from: 3.0.2-0ubuntu1.10]'\n"
       "echo 'linux-image-generic/jammy-updates 5.15.0.91 amd64 [upgradable from: 5.15.0.89]'\n"
       "echo 'odd/stable 1:2.0[x] amd64 [upgradable from: 1:1.0[y]]'\n"
       "echo 'broken/stable 1.0 amd64'\n");
  auto a = ops->ProbeUpdates(apt);
  ASSERT_TRUE(a) << a.error().message;
  // Three entries survive: the line without an "upgradable from" part is dropped, while the one
  // with brackets inside its versions is kept. openssl counts as security through its "-security"
  // origin, and the linux-image line is flagged as kernel.
  EXPECT_EQ(a->first, (UpdatesSummary{3, 1, false}));
  ASSERT_TRUE(a->second);
  EXPECT_EQ((*a->second)[0], (Update{"openssl", "3.0.2-0ubuntu1.10", "3.0.2-0ubuntu1.12", "security", false}));
  EXPECT_TRUE((*a->second)[1].isKernel);
  // The bridge answers a two-element array.
  nlohmann::json pair = nlohmann::json::array({nlohmann::json(a->first), nlohmann::json(a->second)});
  EXPECT_EQ(pair[1].size(), 3u);

  std::uint64_t dnf = addServer();
  tool(dnf, "cat", osReleaseCat("rocky"));
  // The list form refuses --cacheonly, which only the summary uses.
  tool(dnf, "dnf",
       "for a in \"$@\"; do [ \"$a\" = --cacheonly ] && exit 4; done\n"
       "echo 'Last metadata expiration check: 0:01:00 ago'\necho 'kernel.x86_64 6.6 updates'\necho 'two fields'\n"
       "exit 100\n");
  // The fake dnf exits 100 with one three-field package line. The header and the two-field line
  // are not counted, and exit 100 is not treated as a failure.
  auto d = ops->ProbeUpdates(dnf);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->first, (UpdatesSummary{1, 0, false}));
  ASSERT_TRUE(d->second);
  EXPECT_EQ((*d->second)[0], (Update{"kernel.x86_64", "", "6.6", "normal", true}));

  // Nothing pending: "no list", written as null.
  std::uint64_t arch = addServer();
  tool(arch, "cat", osReleaseCat("arch"));
  // Exit 2 from checkupdates and exit 1 from pacman both end as an empty summary and no list.
  tool(arch, "checkupdates", "exit 2\n");
  tool(arch, "pacman", "exit 1\n");
  auto p = ops->ProbeUpdates(arch);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->first, UpdatesSummary{});
  EXPECT_EQ(p->second, std::nullopt);
  EXPECT_TRUE(nlohmann::json(p->second).is_null());

  // An unknown id fails at the lookup with its message.
  EXPECT_EQ(ops->ProbeUpdates(12345).error().message, "record not found");
}

TEST_F(ServerOpsTest, ProbeSELinuxReadsTheAuditLogNotStdin) {
  // Like the real ausearch: without --input-logs and with stdin not a
  // terminal it reads records from stdin (here: waits until timeout kills it).
  std::string denials;
  // Thirty denial lines are printed; only the last 20 are kept, so the first kept is number 11.
  for (int i = 1; i <= 30; ++i) denials += "echo 'type=AVC msg=audit(1700000000." + std::to_string(i) + "): avc: denied { read }'\n";
  std::uint64_t id = addServer();
  tool(id, "getenforce", "echo Enforcing\n");
  // This fake swallows stdin and reports no matches unless --input-logs is passed. The 20 denials
  // found therefore prove the probe passes that flag.
  tool(id, "ausearch",
       "for a in \"$@\"; do [ \"$a\" = --input-logs ] && from_log=1; done\n"
       "if [ -z \"$from_log\" ] && [ ! -t 0 ]; then cat >/dev/null; echo '<no matches>' >&2; exit 1; fi\n" + denials);
  auto s = ops->ProbeSELinux(id);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->mode, "enforcing");
  ASSERT_EQ(s->recentBlocks.size(), 20u);
  EXPECT_EQ(s->recentBlocks.front(), "type=AVC msg=audit(1700000000.11): avc: denied { read }");
  EXPECT_EQ(s->recentBlocks.back(), "type=AVC msg=audit(1700000000.30): avc: denied { read }");

  // No SELinux tools and no enforce file: "disabled" from the command's own
  // fallback; the journal branch finds the denials.
  std::uint64_t plain = addServer();
  // Denial lines alternate with unrelated ones. Only the denials are kept, the last 20, ending at
  // number 30.
  tool(plain, "journalctl",
       "i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"kernel: audit: AVC avc:  denied { write } $i\"; "
       "echo \"unrelated $i\"; done\n");
  auto p = ops->ProbeSELinux(plain);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_FALSE(p->enabled);
  EXPECT_EQ(p->mode, "disabled");
  ASSERT_EQ(p->recentBlocks.size(), 20u);
  EXPECT_EQ(p->recentBlocks.back(), "kernel: audit: AVC avc:  denied { write } 30");

  // A failing mode command wins over working denials.
  std::uint64_t broken = addServer();
  // getenforce fails with 5, and that error fails the whole probe even though other parts could
  // have worked.
  tool(broken, "getenforce", "exit 5\n");
  auto b = ops->ProbeSELinux(broken);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "command failed with exit code 5");
}

}  // namespace
}  // namespace corvelle::probe
