/*
 * Tests the update kit and its UpdateService wrapper against the fixture's loopback file server.
 * The tests cover the Config defaults and base URL rules, and the disabled modes. They also cover
 * which events fire, and in what order, on check, install and failure, plus the start/stop
 * lifecycle of the periodic check and that engine operations do not overlap. A shared Recorder
 * collects the event and logger callbacks, and each test drains it with takeEvents and takeLogs so
 * later assertions see only new entries. infoRequests counts version-file requests in the server
 * log to tell how many checks ran, and SilentServer gives a port that never answers, to show that
 * Stop cancels a hung check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "ostrum/kit.hpp"
#include "ostrum/service.hpp"

namespace ostrum::testing {
namespace {

using namespace std::chrono;
using Events = std::vector<std::pair<std::string, std::string>>;

// Thread-safe records of what the kit reports.
struct Recorder {
  // One mutex guards both vectors, because callbacks can arrive from another thread while the test
  // reads.
  std::mutex mu;
  Events events;
  std::vector<std::string> logs;
  void event(const std::string& n, const std::string& p) {
    std::lock_guard l(mu);
    events.emplace_back(n, p);
  }
  void log(const std::string& line) {
    std::lock_guard l(mu);
    logs.push_back(line);
  }
  // The swap with an empty vector happens under the lock, so nothing recorded between reading and
  // clearing is lost.
  Events takeEvents() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard l(mu);
    return std::exchange(logs, {});
  }
};

class KitTest : public UpdateServerTest {
 protected:
  // The kit targets the fixture's server and the copied executable, so an install replaces that
  // copy and not the test binary. The one-hour interval leaves only the initial check running
  // promptly.
  Config config() {
    Config c;
    c.CurrentVersion = "0.0.3";
    c.BaseURL = server_->baseURL();
    c.CmdName = "corvelle";
    c.Platform = kPlatform;
    auto exe = exe_.string();
    c.Executable = [exe]() -> Result<std::string> { return exe; };
    // The callbacks hold their own copy of the shared_ptr, keeping the recorder alive for as long
    // as the kit keeps the callback.
    auto rec = rec_;
    c.Logger = [rec](const std::string& line) { rec->log(line); };
    c.CheckInterval = hours(1);
    return c;
  }
  std::shared_ptr<UpdateService> service(Config c) {
    auto rec = rec_;
    return NewUpdateService(std::move(c), [rec](const std::string& n, const std::string& p) { rec->event(n, p); });
  }
  // Each check fetches <cmd>/<platform>.json, so counting ".json" request lines counts checks;
  // patch and .gz downloads are not counted.
  std::size_t infoRequests() {
    std::size_t n = 0;
    for (auto& r : requests())
      if (r.find(".json") != std::string::npos) ++n;
    return n;
  }
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST(KitDefaultsTest, AppliesDefaults) {
  Config c;
  c.CurrentVersion = "0.0.3";
  // Leading and trailing whitespace is trimmed and a trailing slash is added; CmdName is derived
  // from the executable's file name with ".exe" dropped.
  c.BaseURL = "  https://updates.example.com/corvelle \t";
  c.Executable = []() -> Result<std::string> { return std::string("/opt/app/corvelle.exe"); };
  auto kit = Kit::New(c);
  auto s = kit->Settings();
  EXPECT_TRUE(kit->Enabled());
  EXPECT_EQ(s.BaseURL, "https://updates.example.com/corvelle/");
  EXPECT_EQ(s.CmdName, "corvelle");
  EXPECT_EQ(s.StateDir, ".ostrum-selfupdate/");
  EXPECT_EQ(s.CheckInterval, seconds(300));
  EXPECT_TRUE(s.Restart);
  EXPECT_TRUE(s.Logger);

  // A zero or negative interval falls back to the 300-second default.
  for (auto interval : {milliseconds(0), milliseconds(-5000)}) {
    c.CheckInterval = interval;
    EXPECT_EQ(Kit::New(c)->Settings().CheckInterval, seconds(300));
  }
  // Given values win over the defaults, though StateDir still gets its trailing slash.
  c.CheckInterval = seconds(60);
  c.StateDir = "state";
  c.CmdName = "given";
  s = Kit::New(c)->Settings();
  EXPECT_EQ(s.CheckInterval, seconds(60));
  EXPECT_EQ(s.StateDir, "state/");
  EXPECT_EQ(s.CmdName, "given");

  // A blank base URL turns the kit off with an empty reason. It still reports the current version,
  // and Update fails while CheckForUpdates succeeds with no version.
  c.BaseURL = " \t ";
  auto off = Kit::New(c);
  EXPECT_FALSE(off->Enabled());
  EXPECT_EQ(off->DisabledReason(), "");
  EXPECT_EQ(off->CurrentVersion(), "0.0.3");
  EXPECT_EQ(off->Update().error().message, "updater is not configured");
  EXPECT_EQ(off->CheckForUpdates().value(), "");
}

// Only https, or plain http to a loopback host (any 127.x.y.z, localhost or [::1]), is allowed.
// The rejected URLs carry loopback text in a longer hostname, in the user part before '@' or in
// the path, or use other schemes.
TEST(KitDefaultsTest, BaseURLMustBeHTTPSOrLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/", true},
      {"HTTPS://updates.example.com/x/", true},
      {"http://127.0.0.1:8000/", true},
      {"http://127.9.8.7/", true},
      {"http://localhost:9/", true},
      {"http://[::1]:8080/", true},
      {"http://updates.example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example/127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///tmp/updates/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isAllowedBaseURL(c.url), c.allowed);
  }
}

// An http URL to a remote host disables the kit; the reason is logged once at startup and no event
// fires.
TEST_F(KitTest, PlainHTTPBaseURLDisablesTheUpdater) {
  auto c = config();
  c.BaseURL = "http://updates.example.com/";
  auto svc = service(c);
  EXPECT_FALSE(svc->kit()->Enabled());
  ASSERT_TRUE(svc->ServiceStartup());
  EXPECT_EQ(rec_->takeLogs(), std::vector<std::string>{"ostrum: updater disabled (update base URL must use https; "
                                                       "plain http only on a loopback address): "
                                                       "http://updates.example.com/"});
  EXPECT_EQ(svc->Update().error().message, "updater is not configured");
  EXPECT_TRUE(rec_->takeEvents().empty());
}

// Without a base URL, startup logs only the disabled notice and sends no request, yet Restart
// still calls the configured hook.
TEST_F(KitTest, NoBaseURLOnlyReportsTheVersion) {
  auto c = config();
  c.BaseURL = "";
  bool restarted = false;
  c.Restart = [&]() -> Status {
    restarted = true;
    return {};
  };
  auto svc = service(c);
  ASSERT_TRUE(svc->ServiceStartup());
  EXPECT_EQ(rec_->takeLogs(), std::vector<std::string>{"ostrum: updater disabled (set update base URL to enable)"});
  EXPECT_EQ(svc->CurrentVersion(), "0.0.3");
  EXPECT_EQ(svc->AvailableUpdateVersion(), "");
  ASSERT_TRUE(svc->Restart());
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(svc->ServiceShutdown());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(rec_->takeEvents().empty());

  // A service with no kit fails every operation with its own message and reports an empty version.
  UpdateService none(nullptr);
  EXPECT_EQ(none.ServiceStartup().error().message, "update kit is not configured");
  EXPECT_EQ(none.Update().error().message, "update kit is not configured");
  EXPECT_EQ(none.Restart().error().message, "update kit is not configured");
  EXPECT_EQ(none.CurrentVersion(), "");
}

TEST_F(KitTest, UpdateEventFiresOnlyWhenTheAvailableVersionChanges) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  std::vector<std::string> notices;
  auto c = config();
  c.OnUpdateAvailable = [&](const std::string& v) { notices.push_back(v); };
  auto svc = service(c);
  auto& kit = *svc->kit();
  // Two checks returning the same version produce one "update" event and one callback.
  EXPECT_EQ(kit.CheckForUpdates().value(), "0.0.4");
  EXPECT_EQ(kit.CheckForUpdates().value(), "0.0.4");
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update", "0.0.4"}}));
  EXPECT_EQ(notices, std::vector<std::string>{"0.0.4"});
  EXPECT_EQ(svc->AvailableUpdateVersion(), "0.0.4");

  // A failed check changes nothing.
  fs::remove(served_ / "corvelle" / "linux-amd64.json");
  // With the info file removed the check fails, but the remembered version and the event stream
  // stay as they were.
  EXPECT_FALSE(kit.CheckForUpdates());
  EXPECT_EQ(svc->AvailableUpdateVersion(), "0.0.4");
  EXPECT_TRUE(rec_->takeEvents().empty());

  // The offer is withdrawn: "update" with an empty version.
  publish({.version = "0.0.3", .bytes = oldBytes_, .patch = false, .full = false});
  // Publishing the running version means no update, so the available version becomes empty and
  // that change is announced with an empty payload.
  EXPECT_EQ(kit.CheckForUpdates().value(), "");
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update", ""}}));
  EXPECT_EQ(notices, (std::vector<std::string>{"0.0.4", ""}));
  EXPECT_EQ(svc->AvailableUpdateVersion(), "");
}

TEST_F(KitTest, UpdateInstallsWithItsEventsInOrder) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  std::vector<std::string> calls;
  auto c = config();
  c.OnUpdating = [&](const std::string& v) { calls.push_back("updating " + v); };
  c.OnUpdated = [&](const std::string& v) { calls.push_back("updated " + v); };
  auto svc = service(c);
  // Update runs its own check first, so the order is "update", then "update-updating", then
  // "update-updated"; the callbacks mirror the last two.
  auto st = svc->Update();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update", "0.0.4"}, {"update-updating", "0.0.4"}, {"update-updated", "0.0.4"}}));
  EXPECT_EQ(calls, (std::vector<std::string>{"updating 0.0.4", "updated 0.0.4"}));
  // The copied executable now holds the new bytes.
  EXPECT_EQ(readFile(exe_), newBytes_);
  // The running program keeps its version until restarted.
  EXPECT_EQ(svc->CurrentVersion(), "0.0.3");

  // Nothing new on a later update: the engine re-installs the same version,
  // because the running version is still 0.0.3; no second "update".
  server_->clearLog();
  ASSERT_TRUE(svc->Update());
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update-updating", "0.0.4"}, {"update-updated", "0.0.4"}}));
}

TEST_F(KitTest, UpdateWithoutNewVersionDoesNothing) {
  publish({.version = "0.0.3", .bytes = oldBytes_, .patch = false, .full = false});
  auto svc = service(config());
  // When the server offers the running version, Update makes only the info request and fires
  // nothing.
  ASSERT_TRUE(svc->Update());
  EXPECT_TRUE(rec_->takeEvents().empty());
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /corvelle/linux-amd64.json 200"});
}

TEST_F(KitTest, UpdateFailureFiresUpdateFailed) {
  std::vector<std::string> failures;
  auto c = config();
  c.OnUpdateFailed = [&](const Error& e) { failures.push_back(e.message); };
  auto svc = service(c);
  // Check fails: no info on the server.
  auto st = svc->Update();
  ASSERT_FALSE(st);
  std::string checkErr = "bad http status from " + server_->baseURL() + "corvelle/linux-amd64.json: 404 Not Found";
  EXPECT_EQ(st.error().message, checkErr);
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update-failed", checkErr}}));

  // Install fails: digest mismatch.
  publish({.version = "0.0.4", .bytes = newBytes_, .digestOf = std::string("other")});
  // The announced digest belongs to other bytes, so the hash check after patching fails once
  // installing has begun, and the executable keeps its old bytes.
  st = svc->Update();
  ASSERT_FALSE(st);
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update", "0.0.4"},
                                        {"update-updating", "0.0.4"},
                                        {"update-failed", "new file hash mismatch after patch"}}));
  EXPECT_EQ(failures, (std::vector<std::string>{checkErr, "new file hash mismatch after patch"}));
  EXPECT_EQ(readFile(exe_), oldBytes_);
}

TEST_F(KitTest, StartChecksAtOnceAndStartingTwiceRunsOneTask) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  auto svc = service(config());
  auto& kit = *svc->kit();
  // Stop before any Start does nothing. ServiceStartup starts the kit and its first check finishes
  // before it returns, and a second Start while running adds no check. After Stop, a new Start
  // runs a fresh first check, and the event fires once because the version did not change.
  kit.Stop();  // without Start: nothing happens
  ASSERT_TRUE(svc->ServiceStartup());
  // The first check ran before Start returned.
  EXPECT_EQ(kit.AvailableUpdateVersion(), "0.0.4");
  ASSERT_TRUE(kit.Start());
  EXPECT_EQ(infoRequests(), 1u);
  ASSERT_TRUE(svc->ServiceShutdown());
  kit.Stop();
  // It can be started again after a stop.
  ASSERT_TRUE(kit.Start());
  EXPECT_EQ(infoRequests(), 2u);
  kit.Stop();
  EXPECT_EQ(rec_->takeEvents(), (Events{{"update", "0.0.4"}}));
  EXPECT_TRUE(rec_->takeLogs().empty());
}

TEST_F(KitTest, PeriodicTaskChecksUntilStopped) {
  auto c = config();
  // With a 40 ms interval the test waits up to 10 s for four checks, and the repeated Start must
  // not add a second task. After Stop, 200 ms pass with no new request, which shows the task has
  // ended.
  c.CheckInterval = milliseconds(40);
  auto svc = service(c);
  auto& kit = *svc->kit();
  ASSERT_TRUE(kit.Start());
  ASSERT_TRUE(kit.Start());
  auto deadline = steady_clock::now() + seconds(10);
  while (infoRequests() < 4 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  kit.Stop();
  auto afterStop = infoRequests();
  EXPECT_GE(afterStop, 4u);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(infoRequests(), afterStop);

  // Nothing is published: every check failed and was logged, no event fired.
  auto logs = rec_->takeLogs();
  ASSERT_GE(logs.size(), 4u);
  std::string err = "bad http status from " + server_->baseURL() + "corvelle/linux-amd64.json: 404 Not Found";
  // The first failure is logged as the initial check and later ones as periodic checks.
  EXPECT_EQ(logs[0], "update: initial check failed: " + err);
  EXPECT_EQ(logs[1], "update: periodic check failed: " + err);
  EXPECT_TRUE(rec_->takeEvents().empty());
}

// Delegates to HTTP and records how many fetches run at the same moment.
struct OverlapProbe : Requester {
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> fetches{0};
  HTTPRequester http;
  Result<std::unique_ptr<ReadCloser>> Fetch(const std::string& url) override {
    // inFlight counts fetches running now, and the compare-exchange loop raises maxInFlight to the
    // highest count seen, retrying if another thread changed it first. The 30 ms sleep widens the
    // window so that overlapping fetches would be caught.
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(30));
    auto r = http.Fetch(url);
    ++fetches;
    --inFlight;
    return r;
  }
};

// Each available-version notice starts a thread that calls Update under a shared mutex. Startup's
// check offers 0.0.4, and then 0.0.5 is published while the periodic task checks every 10 ms. The
// test expects two finished updates, one Update at a time, one fetch at a time across updates and
// checks, and the executable ending with 0.0.5's bytes.
TEST_F(KitTest, EngineOperationsNeverOverlap) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  auto probe = std::make_shared<OverlapProbe>();
  auto c = config();
  c.Requester = probe;
  c.CheckInterval = milliseconds(10);
  // Each notice starts a task; tasks share one mutex, as the program's entry does.
  std::mutex updateMu;
  std::vector<std::thread> tasks;
  std::mutex tasksMu;
  std::shared_ptr<UpdateService> svc;
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  c.OnUpdateAvailable = [&](const std::string&) {
    std::lock_guard l(tasksMu);
    // The tasks vector is guarded by tasksMu because notices may start tasks from the kit's thread
    // while the test joins them.
    tasks.emplace_back([&] {
      std::lock_guard g(updateMu);
      int now = ++running;
      if (now > maxRunning) maxRunning = now;
      EXPECT_TRUE(svc->Update());
      --running;
      ++done;
    });
  };
  // svc is set before startup because the first notice, and its task, can come during
  // ServiceStartup.
  svc = service(c);
  ASSERT_TRUE(svc->ServiceStartup());  // first notice: 0.0.4
  // A second notice while the first install may still run.
  publish({.version = "0.0.5", .bytes = newBytes_ + "v5", .patch = false});
  ASSERT_TRUE(svc->kit()->CheckForUpdates());
  auto deadline = steady_clock::now() + seconds(20);
  while (done < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  // Shutdown stops the periodic task before the test joins the update threads.
  svc->ServiceShutdown();
  {
    std::lock_guard l(tasksMu);
    for (auto& t : tasks) t.join();
  }
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_EQ(probe->maxInFlight.load(), 1);
  EXPECT_GT(probe->fetches.load(), 4);
  EXPECT_EQ(readFile(exe_), newBytes_ + "v5");
}

}  // namespace
}  // namespace ostrum::testing

namespace ostrum::testing {
namespace {

// A loopback port that accepts connections (the kernel's backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    // The socket listens on an ephemeral loopback port, learned through getsockname. Connections
    // complete in the kernel's backlog of 16, but nothing accepts or replies, so an HTTP request
    // hangs until cancelled.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(KitTest, StopCancelsACheckStuckOnASilentServer) {
  SilentServer silent;
  auto c = config();
  c.BaseURL = silent.baseURL();
  auto svc = service(c);
  auto started = steady_clock::now();
  // Startup runs its first check against the silent port on another thread. After 300 ms,
  // ServiceShutdown must cancel that request, let startup return and log the cancellation as the
  // initial-check failure, all well under 10 s.
  std::thread startup([&] { EXPECT_TRUE(svc->ServiceStartup()); });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(svc->ServiceShutdown());
  startup.join();
  EXPECT_LT(steady_clock::now() - started, seconds(10));
  auto logs = rec_->takeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "update: initial check failed: get \"" + silent.baseURL() +
                         "corvelle/linux-amd64.json\": request cancelled");
  EXPECT_TRUE(rec_->takeEvents().empty());
}

}  // namespace
}  // namespace ostrum::testing
