/*
 * Tests that the update binding registers its events on the shared bus and exposes its service
 * methods under the "ostrum.UpdateService" name. It also checks that the startup check reports a
 * new version both through the settings callback and as an "update" event. The first test builds a
 * binding with only a current version, so the methods answer but Update reports the updater as
 * unconfigured. The second serves a version file from a loopback HTTP server and records bus
 * events between startup and shutdown.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/update_binding.hpp"
#include "shell/events.hpp"
#include "shell/registry.hpp"
#include "support.hpp"

namespace ostrum::testing {
namespace {

using namespace corvelle;

// Both tests need the events registered on the process-wide bus; std::call_once runs
// registerUpdateEvents a single time, however many tests call this and in whatever order they run.
void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] { app::registerUpdateEvents(); });
}

TEST(UpdateBindingTest, BindsTheServiceMethodsUnderTheOstrumName) {
  registerOnce();
  for (const char* n : {"update", "update-updating", "update-updated", "update-failed"})
    EXPECT_TRUE(shell::bus().isRegistered(n)) << n;

  app::UpdateSettings s;
  s.currentVersion = "0.0.3";
  auto binding = app::makeUpdateBinding(s);
  ASSERT_TRUE(binding.service);
  EXPECT_EQ(binding.service->qualifiedName(), "ostrum.UpdateService");
  shell::MethodRegistry r;
  binding.service->bind(r);
  EXPECT_FALSE(r.takeBindError());

  // callRaw takes the argument list as JSON text, here empty; a text result comes back with isText
  // set and the plain string in body.
  auto v = r.callRaw(std::nullopt, "ostrum.UpdateService.CurrentVersion", "[]");
  EXPECT_TRUE(v.ok);
  EXPECT_TRUE(v.isText);
  EXPECT_EQ(v.body, "0.0.3");
  // No check has run yet, so the available version is empty.
  auto a = r.callRaw(std::nullopt, "ostrum.UpdateService.AvailableUpdateVersion", "[]");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(r.resolve(std::nullopt, "ostrum.UpdateService.Restart"));
  // With no base URL the updater is off, so Update fails and its error message is carried in the
  // response body.
  auto u = r.callRaw(std::nullopt, "ostrum.UpdateService.Update", "[]");
  EXPECT_FALSE(u.ok);
  EXPECT_NE(u.body.find("updater is not configured"), std::string::npos) << u.body;

  // Startup still succeeds with the updater off, and the binding's own update() gives the same
  // message as the bound method.
  ASSERT_TRUE(binding.service->startup());
  EXPECT_EQ(binding.update().error().message, "updater is not configured");
  ASSERT_TRUE(binding.service->shutdown());
}

TEST(UpdateBindingTest, StartupCheckEmitsTheUpdateEventOnTheBus) {
  registerOnce();
  TempDir tmp;
  // The version file sits at <cmdName>/<platform>.json under the served root and names 0.0.9 with
  // the digest of "x"; only the check reads it, so no binary is fetched.
  writeFile(tmp.path() / "srv/corvelle/linux-amd64.json",
            "{\"Version\":\"0.0.9\",\"Sha256\":\"" + sha256Base64("x") + "\"}");
  FileServer server(tmp.path() / "srv", tmp.path() / "server.log");

  std::mutex mu;
  std::vector<shell::EventRecord> events;
  // Delivery may happen off the test thread, so events are collected under a mutex.
  auto sub = shell::bus().subscribe([&](const shell::EventRecord& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  });
  std::vector<std::string> notices;
  app::UpdateSettings s;
  s.currentVersion = "0.0.3";
  s.baseURL = server.baseURL();
  s.cmdName = "corvelle";
  s.checkInterval = std::chrono::hours(1);
  // Recorded only: installing would replace the test binary.
  s.onUpdateAvailable = [&](const std::string& v) { notices.push_back(v); };
  auto binding = app::makeUpdateBinding(s);
  ASSERT_TRUE(binding.service->startup());
  ASSERT_TRUE(binding.service->shutdown());
  // Flushing before unsubscribing makes sure events emitted during startup have reached the
  // subscriber before they are counted.
  shell::bus().flush();
  shell::bus().unsubscribe(sub);

  // Startup ran one check: one callback, one "update" event whose data is the version as a JSON
  // string, and one request for the version file.
  EXPECT_EQ(notices, std::vector<std::string>{"0.0.9"});
  std::lock_guard l(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update");
  EXPECT_EQ(events[0].dataJson, "\"0.0.9\"");
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /corvelle/linux-amd64.json 200"});
}

}  // namespace
}  // namespace ostrum::testing
