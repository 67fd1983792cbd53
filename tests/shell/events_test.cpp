// The event bus: typed names, dropped mismatches, and emitters that never wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "shell/events.hpp"

namespace corvelle::shell {
namespace {

// Holds what the listener receives, guarded by mu because the bus delivers records apart from the
// emitting call.
struct Collected {
  std::mutex mu;
  std::vector<EventRecord> records;
};

// Only emits whose name was registered with the same payload type reach listeners. Wrong types and
// unknown names are dropped without error. Each delivered record carries its payload serialised as
// JSON, so {1, 2} becomes "[1,2]".
TEST(EventBusTest, DeliversOnlyRegisteredNamesWithTheirType) {
  EventBus bus;
  bus.registerEvent<std::string>("time");
  bus.registerEvent<std::vector<int>>("probe:update");
  Collected got;
  bus.subscribe([&](const EventRecord& r) {
    std::lock_guard lock(got.mu);
    got.records.push_back(r);
  });
  bus.emit<std::string>("time", "Tue, 14 Jan 2025 09:05:03 CET");
  bus.emit<int>("time", 5);                         // wrong type
  bus.emit<std::string>("probe:update", "text");    // wrong type
  bus.emit<std::string>("never-registered", "x");  // unknown name
  bus.emit<std::vector<int>>("probe:update", {1, 2});
  // flush returns once queued records have been delivered, so the counts read below are final.
  bus.flush();
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[0].name, "time");
  EXPECT_EQ(got.records[0].dataJson, "\"Tue, 14 Jan 2025 09:05:03 CET\"");
  EXPECT_EQ(got.records[1].name, "probe:update");
  EXPECT_EQ(got.records[1].dataJson, "[1,2]");
}

// The listener blocks on the condition variable, so all 1000 emits must return while nothing has
// been delivered. After the release, flush must still deliver every queued record, which shows
// emit queues records rather than dropping them.
TEST(EventBusTest, EmitNeverWaitsForASlowListener) {
  EventBus bus;
  bus.registerEvent<std::string>("tick");
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int delivered = 0;
  bus.subscribe([&](const EventRecord&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });  // stuck until the test lets go
    ++delivered;
  });
  // If emit waited for the listener, this loop would never end.
  for (int i = 0; i < 1000; ++i) bus.emit<std::string>("tick", std::to_string(i));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, 0);
    open = true;
  }
  cv.notify_all();
  bus.flush();
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, 1000);
}

// After unsubscribe with the id from subscribe, the first listener misses the second emit while
// the other listener still gets both.
TEST(EventBusTest, UnsubscribedListenerHearsNothingMore) {
  EventBus bus;
  bus.registerEvent<int>("n");
  int a = 0, b = 0;
  auto ida = bus.subscribe([&](const EventRecord&) { ++a; });
  bus.subscribe([&](const EventRecord&) { ++b; });
  bus.emit<int>("n", 1);
  bus.flush();
  bus.unsubscribe(ida);
  bus.emit<int>("n", 2);
  bus.flush();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

// Registering a reserved name, or the same name twice, ends the process with a message containing
// the given text. The threadsafe style runs each death statement in a freshly started copy of the
// test binary.
TEST(EventBusDeathTest, ReservedOrDuplicateNamesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EventBus bus;
        bus.registerEvent<int>("corvelle:ready");
      },
      "reserved");
  EXPECT_DEATH(
      {
        EventBus bus;
        bus.registerEvent<int>("time");
        bus.registerEvent<std::string>("time");
      },
      "already registered");
}

}  // namespace
}  // namespace corvelle::shell
