// All of the program's database handles on one file at once, from several
// threads, as at run time: the three inventory services plus a reader of
// `connections` and a writer of `os_lifecycle_caches` standing in for the
// probe and lifecycle services.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../store/temp_env.hpp"
#include "inventory/connection_service.hpp"
#include "inventory/group_service.hpp"
#include "inventory/tag_service.hpp"

namespace corvelle::inventory {
namespace {

using corvelle::testing::TempEnv;

// Opens every handle on the same file before any thread starts, then runs writers and readers side
// by side and checks that no call failed and no row went missing.
TEST(AllServicesOneFile, NoLockErrorsAndNothingLost) {
  TempEnv env;
  ConnectionService conns;
  TagService tags;
  GroupService groups;
  ASSERT_TRUE(conns.startup());
  auto probe = store::openDefault({store::Table::Connections});
  auto lifecycle = store::openDefault({store::Table::OsLifecycleCaches});
  ASSERT_TRUE(probe && lifecycle);
  ASSERT_TRUE(tags.startup());
  ASSERT_TRUE(groups.startup());

  std::atomic<int> errors{0};
  std::mutex errMu;
  std::vector<std::string> messages;
  // Counts failures atomically but keeps their messages under a mutex, so the final check can
  // print the first one.
  auto check = [&](bool ok, const Error* e) {
    if (ok) return;
    ++errors;
    std::lock_guard lock(errMu);
    messages.push_back(e ? e->message : "?");
  };
// Wraps any Result-returning call and passes its error, if any, to check.
#define CHECK_R(expr)                                 \
  do {                                                \
    auto r_ = (expr);                                 \
    check(r_.has_value(), r_ ? nullptr : &r_.error()); \
  } while (0)

  constexpr int kRounds = 12;
  std::atomic<int> connectionsMade{0}, tagsMade{0}, groupsMade{0};
  std::vector<std::thread> threads;
  // Two threads each create kRounds connections with a tag id that matches no tag. Each update
  // sends no tagIDs, so that id is gone afterwards.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto c = conns.CreateConnection(
            {.name = "c" + std::to_string(t) + "-" + std::to_string(i), .host = "h", .tagIDs = std::vector<std::string>{"dangling"}});
        check(c.has_value(), c ? nullptr : &c.error());
        if (!c) continue;
        ++connectionsMade;
        CHECK_R(conns.UpdateConnection(c->id, {.name = c->name, .host = "h2"}));
        CHECK_R(conns.ListConnections());
      }
    });
  }
  // Creates tags while pruning connection tags concurrently with the connection writers.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto tg = tags.CreateTag({"tag" + std::to_string(i), "c"});
      check(tg.has_value(), tg ? nullptr : &tg.error());
      if (tg) ++tagsMade;
      CHECK_R(tags.PruneConnectionTags());
      CHECK_R(tags.ListTags());
    }
  });
  // MoveGroup alternates up and down, so sort orders are rewritten while other groups are still
  // being created.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto g = groups.CreateGroup({.name = "g" + std::to_string(i)});
      check(g.has_value(), g ? nullptr : &g.error());
      if (!g) continue;
      ++groupsMade;
      CHECK_R(groups.MoveGroup(g->id, i % 2 ? "up" : "down"));
    }
  });
  // Reads connections through the separate handle, twice as often as the writers write.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 2; ++i) CHECK_R(store::listConnections(**probe));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Upserts into five products in turn (p0..p4), so later rounds update existing rows rather
      // than insert new ones.
      auto st = (*lifecycle)->prepare(
          "INSERT INTO os_lifecycle_caches (product, payload, fetched_at) VALUES (?, ?, ?) "
          "ON CONFLICT(product) DO UPDATE SET payload = excluded.payload, fetched_at = excluded.fetched_at");
      check(st.has_value(), st ? nullptr : &st.error());
      if (!st) continue;
      std::string product = "p" + std::to_string(i % 5);
      std::string at = store::formatStoredTime(nowLocal());
      auto s = st->bind(1, std::string_view(product)).bind(2, std::string_view("[]")).bind(3, std::string_view(at)).run();
      check(s.has_value(), s ? nullptr : &s.error());
    }
  });
  for (auto& th : threads) th.join();
#undef CHECK_R

  // Any lock or busy error from any thread shows here, along with the first message.
  EXPECT_EQ(errors.load(), 0) << (messages.empty() ? "" : messages.front());
  EXPECT_EQ(connectionsMade.load(), 2 * kRounds);
  auto list = conns.ListConnections();
  ASSERT_TRUE(list);
  // Each successful create must still be listed, and host h2 on every row shows that each update
  // landed.
  EXPECT_EQ(static_cast<int>(list->size()), connectionsMade.load());
  for (const auto& c : *list) EXPECT_EQ(c.host, "h2") << c.name;
  EXPECT_EQ(static_cast<int>(tags.ListTags()->size()), tagsMade.load());
  auto gl = groups.ListGroups();
  ASSERT_TRUE(gl);
  EXPECT_EQ(static_cast<int>(gl->size()), groupsMade.load());
  // After the updates have cleared the dangling ids, the test expects the final prune to come out
  // as 0.
  EXPECT_EQ(tags.PruneConnectionTags(), 0);

  EXPECT_TRUE(groups.shutdown());
  EXPECT_TRUE(tags.shutdown());
  EXPECT_TRUE(conns.shutdown());
}

// Calls keep running while the service shuts down; each failure must carry one of the two messages
// a closed service gives, never a crash or another error.
TEST(AllServicesOneFile, ShutdownWhileCallsRunFailsThemCleanly) {
  TempEnv env;
  ConnectionService conns;
  ASSERT_TRUE(conns.startup());
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop) {
      auto r = conns.CreateConnection({.name = "x"});
      if (!r) {
        const auto& m = r.error().message;
        EXPECT_TRUE(m == "database not initialized" || m == "sql: database is closed") << m;
      }
    }
  });
  // Lets creates run against the open database before shutting it down.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(conns.shutdown());
  // Keeps the caller running after shutdown so it also hits the not-initialized path.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  caller.join();
}

}  // namespace
}  // namespace corvelle::inventory
