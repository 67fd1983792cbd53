// Service start-up and shutdown order, and what happens when a hook fails.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/application.hpp"

namespace corvelle::shell {
namespace {

// Collects every start, stop and hook line in the order they happen; the mutex serialises the
// appends.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
};

// Each service writes its journal line before it checks its fail flag, so a failed start or stop
// still shows in the journal.
class RecordingService : public Service {
 public:
  RecordingService(std::string name, Journal& j) : name_(std::move(name)), j_(j) {}
  std::string qualifiedName() const override { return name_; }
  void bind(MethodRegistry& r) override {
    // Binds "<name>.Name", a method that returns the service name. Its id comes from that name.
    auto st = r.bindFn<std::string>(name_ + ".Name", [this]() -> Result<std::string> { return name_; });
    (void)st;  // a clash is reported by the registry to the application
    // Binding the same name again produces the same id, which forces the duplicate-id clash tested
    // further down.
    if (bindTwice) (void)r.bindFn<std::string>(name_ + ".Name", [this]() -> Result<std::string> { return name_; });
  }
  Status startup() override {
    j_.add("start " + name_);
    if (failStart) return fail("database is locked");
    return {};
  }
  Status shutdown() override {
    j_.add("stop " + name_);
    if (failStop) return fail("close sqlite: busy");
    return {};
  }
  bool failStart = false;
  bool failStop = false;
  bool bindTwice = false;

 private:
  std::string name_;
  Journal& j_;
};

// This order is the start order, and the stop order is its reverse. Index 1 is OsLifecycleService,
// 3 is TagService and 4 is GroupService.
const std::vector<std::string> kNames = {"main.ConnectionService", "main.OsLifecycleService", "main.ProbeService",
                                         "main.TagService",        "main.GroupService",        "ostrum.UpdateService"};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : kNames) services.push_back(std::make_shared<RecordingService>(n, journal));
  }
  // Upcasts to the shared Service pointers that Application takes.
  std::vector<std::shared_ptr<Service>> all() const { return {services.begin(), services.end()}; }

  Journal journal;
  std::vector<std::shared_ptr<RecordingService>> services;
};

TEST_F(ApplicationTest, StartsInOrderAndStopsInReverse) {
  int hookRuns = 0;
  // The second constructor argument is a hook that runs on shutdown. It must run exactly once,
  // after every start and before the first stop.
  Application app(all(), [&] {
    ++hookRuns;
    journal.add("quit");
  });
  ASSERT_TRUE(app.startup());
  // Methods are bound by the time the services run.
  EXPECT_TRUE(app.registry().callRaw(std::nullopt, "main.TagService.Name", "[]").ok);
  app.shutdown();
  app.shutdown();  // a second quit does nothing
  std::vector<std::string> want;
  for (auto& n : kNames) want.push_back("start " + n);
  want.push_back("quit");
  for (auto it = kNames.rbegin(); it != kNames.rend(); ++it) want.push_back("stop " + *it);
  EXPECT_EQ(journal.lines, want);
  EXPECT_EQ(hookRuns, 1);
}

TEST_F(ApplicationTest, FourthServiceFailingStopsTheFirstThreeInReverse) {
  // TagService, the fourth service, fails. Services 0 to 3 start, 3 fails, and then 2, 1 and 0
  // stop in that order. The failed service is never stopped. The error wraps the cause as "error
  // starting service '<name>': <cause>".
  services[3]->failStart = true;
  int hookRuns = 0;
  Application app(all(), [&] { ++hookRuns; });
  auto st = app.startup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error starting service 'main.TagService': database is locked");
  EXPECT_EQ(journal.lines, (std::vector<std::string>{
                               "start main.ConnectionService", "start main.OsLifecycleService",
                               "start main.ProbeService", "start main.TagService", "stop main.ProbeService",
                               "stop main.OsLifecycleService", "stop main.ConnectionService"}));
  // A later quit must not stop anything a second time (or the failed one at all).
  app.shutdown();
  // 7 lines are four starts plus three stops, and the later shutdown call added nothing.
  EXPECT_EQ(journal.lines.size(), 7u);
}

TEST_F(ApplicationTest, FirstServiceFailingStopsNothing) {
  // No service is running yet, so nothing is stopped; the only line is the failed start.
  services[0]->failStart = true;
  Application app(all());
  auto st = app.startup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "error starting service 'main.ConnectionService': database is locked");
  EXPECT_EQ(journal.lines, std::vector<std::string>{"start main.ConnectionService"});
}

TEST_F(ApplicationTest, DuplicateMethodIdFailsStartUpBeforeTheHookRuns) {
  // The second bind of TagService clashes. The journal never shows "start main.TagService", so the
  // clash is caught after the earlier services started but before TagService's startup runs. It is
  // reported as that service's start error, and the three started services are stopped in reverse.
  services[3]->bindTwice = true;
  Application app(all());
  auto st = app.startup();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("error starting service 'main.TagService': ")) << st.error().message;
  EXPECT_EQ(journal.lines, (std::vector<std::string>{
                               "start main.ConnectionService", "start main.OsLifecycleService",
                               "start main.ProbeService", "stop main.ProbeService", "stop main.OsLifecycleService",
                               "stop main.ConnectionService"}));
}

TEST_F(ApplicationTest, ShutdownErrorsAreLoggedAndTheRestStillRun) {
  // GroupService and OsLifecycleService fail to stop. Every service is still stopped in reverse
  // order, and each failure goes to stderr as its own line.
  services[4]->failStop = true;
  services[1]->failStop = true;
  Application app(all());
  ASSERT_TRUE(app.startup());
  // The start lines are dropped so that only shutdown's lines are compared.
  journal.lines.clear();
  testing::internal::CaptureStderr();
  app.shutdown();
  std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> want;
  for (auto it = kNames.rbegin(); it != kNames.rend(); ++it) want.push_back("stop " + *it);
  EXPECT_EQ(journal.lines, want);
  EXPECT_NE(log.find("error shutting down service 'main.GroupService': close sqlite: busy\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("error shutting down service 'main.OsLifecycleService': close sqlite: busy\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace corvelle::shell
