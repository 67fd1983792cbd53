/*
 * Tests the self-updater's schedule and background run on the UpdateServerTest fixture, and the
 * RFC 3339 parser it relies on. The updater keeps the time of its next check in a cktime file
 * under the app's .ostrum-selfupdate directory. NextUpdate reads that file and WantUpdate compares
 * it with now. SetUpdateTime writes now plus CheckTime hours plus a random extra of up to
 * RandomizeTime hours, and ClearUpdateState removes the file. BackgroundRun acts only when due: it
 * installs the published build over the executable and schedules the next check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace ostrum::testing {
namespace {

using namespace std::chrono;

class BackgroundRunTest : public UpdateServerTest {
 protected:
  fs::path cktime() const { return appDir_ / ".ostrum-selfupdate" / "cktime"; }
};

// A zoned time is converted with its offset, e.g. 03:04:05+01:00 becomes 02:04:05 UTC. Text
// without a zone or in another layout counts as unreadable. ForceCheck overrides the wait.
TEST_F(BackgroundRunTest, NextUpdateReadsTheCheckTimeFile) {
  auto u = makeUpdater();
  // Missing file: the zero time, due at once.
  EXPECT_EQ(u->NextUpdate(), Clock::time_point{});
  EXPECT_TRUE(u->WantUpdate());

  writeFile(cktime(), "2030-01-02T03:04:05+01:00");
  EXPECT_EQ(u->NextUpdate(), Clock::time_point(sys_days(year(2030) / 1 / 2)) + hours(2) + minutes(4) + seconds(5));
  EXPECT_FALSE(u->WantUpdate());

  writeFile(cktime(), "2001-01-01T00:00:00Z");
  EXPECT_TRUE(u->WantUpdate());

  // Anything unreadable makes the run wait 1000 hours.
  for (const char* text : {"tomorrow", "", "2030-01-02 03:04:05", "2030-01-02T03:04:05"}) {
    SCOPED_TRACE(text);
    writeFile(cktime(), text);
    auto next = u->NextUpdate();
    auto wait = next - Clock::now();
    EXPECT_GT(wait, hours(999));
    EXPECT_LE(wait, hours(1000));
    EXPECT_FALSE(u->WantUpdate());
  }
  u->ForceCheck = true;
  EXPECT_TRUE(u->WantUpdate());
}

// A dev version never wants an update, even with ForceCheck set. BackgroundRun still succeeds,
// without contacting the server or touching the executable.
TEST_F(BackgroundRunTest, DevVersionNeverUpdates) {
  auto u = makeUpdater();
  u->CurrentVersion = "dev";
  u->ForceCheck = true;
  EXPECT_FALSE(u->WantUpdate());
  publish({.version = "0.0.4", .bytes = newBytes_});
  ASSERT_TRUE(u->BackgroundRun());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(readFile(exe_), oldBytes_);
}

// The lower bound floors the start time to whole seconds, allowing for the written time to carry
// no sub-second part. The upper bound is now plus 24 + 2 hours, and the file is created with mode
// 0644.
TEST_F(BackgroundRunTest, SetUpdateTimeWritesTheNextCheckWithinTheRandomRange) {
  auto u = makeUpdater();
  fs::create_directories(cktime().parent_path());
  u->CheckTime = 24;
  u->RandomizeTime = 2;
  auto before = Clock::now();
  ASSERT_TRUE(u->SetUpdateTime());
  auto next = u->NextUpdate();
  EXPECT_GE(next, floor<seconds>(before) + hours(24));
  EXPECT_LE(next, Clock::now() + hours(26));
  struct stat st;
  ASSERT_EQ(stat(cktime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Once the file is removed, NextUpdate falls back to the zero time.
  ASSERT_TRUE(u->ClearUpdateState());
  EXPECT_FALSE(fs::exists(cktime()));
  EXPECT_EQ(u->NextUpdate(), Clock::time_point{});

  fs::remove_all(cktime().parent_path());
  EXPECT_FALSE(u->SetUpdateTime());  // no state directory to write in
}

// A check time an hour ahead makes BackgroundRun do nothing. With the state directory removed, the
// run is due. It recreates the directory, installs the new build, leaves no .corvelle.new behind,
// and with CheckTime 5 schedules the next check more than four hours out.
TEST_F(BackgroundRunTest, RunsOnlyWhenDue) {
  publish({.version = "0.0.4", .bytes = newBytes_});
  auto u = makeUpdater();
  u->CheckTime = 5;
  writeFile(cktime(), formatRFC3339(Clock::now() + hours(1)));
  ASSERT_TRUE(u->BackgroundRun());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(readFile(exe_), oldBytes_);

  fs::remove_all(cktime().parent_path());
  auto st = u->BackgroundRun();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(fs::is_directory(cktime().parent_path()));
  EXPECT_GT(u->NextUpdate(), Clock::now() + hours(4));
  EXPECT_EQ(readFile(exe_), newBytes_);
  EXPECT_FALSE(fs::exists(appDir_ / ".corvelle.new"));
}

// Offsets are applied, fractional seconds are kept, and a lower-case t and z are accepted.
// Impossible dates, hour 24, a missing zone, an offset without a colon and trailing text all fail.
// A whole-second time formatted and parsed back is unchanged.
TEST(RFC3339Test, ParsesAndFormats) {
  auto base = Clock::time_point(sys_days(year(2026) / 12 / 16)) + hours(8);
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  };
  const Case cases[] = {
      {"2026-12-16T08:00:00Z", base},
      {"2026-12-16T09:30:00+01:30", base},
      {"2026-12-16T03:00:00-05:00", base},
      {"2026-12-16T08:00:00.250Z", base + milliseconds(250)},
      {"2026-12-16t08:00:00z", base},
      {"2026-02-30T08:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T08:00:00", std::nullopt},
      {"2026-12-16T08:00:00+0100", std::nullopt},
      {"2026-12-16T08:00:00Z trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRFC3339(c.text), c.want);
  }
  auto now = floor<seconds>(Clock::now());
  EXPECT_EQ(parseRFC3339(formatRFC3339(now)), now);
}

}  // namespace
}  // namespace ostrum::testing
