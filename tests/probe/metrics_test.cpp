/*
 * Tests the CPU, memory, uptime, disk and process collectors in two layers. Table tests feed each
 * parser raw text, including malformed, binary and overflowing input, and check the numbers
 * derived from it. Probe tests queue replies in FakeRunner per exact command string and check
 * three things: which commands ran and in what order, which command is recorded in the result, and
 * what error is reported when commands fail.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fake_runner.hpp"
#include "probe/ssh_command_cpu.hpp"
#include "probe/ssh_command_disk.hpp"
#include "probe/ssh_command_memory.hpp"
#include "probe/ssh_command_processes.hpp"
#include "probe/ssh_command_uptime.hpp"

namespace corvelle::probe {
namespace {

using fakes::FakeRunner;
using namespace std::string_literals;
using std::chrono::milliseconds;

// FakeRunner matches whole command strings, so these must equal what the probe sends byte for
// byte. Any difference yields exit 127.
constexpr const char* kTop = "LC_ALL=C top -bn1 | awk -F',' '/Cpu\\(s\\)/ {print $4}'";
constexpr const char* kStat = "awk '/^cpu / {print; exit}' /proc/stat";

// ---- CPU ----

TEST(ParseTopIdleField, Table) {
  struct Case {
    std::string field;
    std::optional<int> want;
  };
  const Case cases[] = {
      {" 96.7%id", 3},   {"0.0%id", 100},  {"100.0%id", 0}, {"99.6%id\n", 0}, {"50%id", 50},
      {"96.7 id", std::nullopt},  // newer top: no percent sign, so /proc/stat decides
      {"", std::nullopt},         {"%id", std::nullopt},      {"id", std::nullopt},
      {"abc%id", std::nullopt},   {"1e5%id", std::nullopt},   {"12,5%id", std::nullopt},
      {"-50%id", 100},            {"250%id", 0},              {"\xff\xfe%id"s, std::nullopt},
      {"99999999999999999999999999999%id", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTopIdleField(c.field), c.want) << "field '" << c.field << "'";
}

// The header must be exactly "cpu" followed by at least four counters. Total is the sum of all
// counters and idle is the fourth. In the second row, 10+0+5+100+7+0+1+0+0+0 = 123 with idle 100.
// A negative counter is summed as is: -1+2+3+4 = 8.
TEST(ParseCPUStatTotals, Table) {
  struct Case {
    std::vector<std::string_view> fields;
    std::int64_t total, idle;
    std::string err;
  };
  const Case cases[] = {
      {{"cpu", "1", "2", "3", "4"}, 10, 4, ""},
      {{"cpu", "10", "0", "5", "100", "7", "0", "1", "0", "0", "0"}, 123, 100, ""},
      {{"cpu0", "1", "2", "3", "4"}, 0, 0, "unexpected /proc/stat header"},
      {{}, 0, 0, "unexpected /proc/stat header"},
      {{"cpu", "1", "2", "3"}, 0, 0, "not enough cpu fields"},
      {{"cpu"}, 0, 0, "not enough cpu fields"},
      {{"cpu", "1", "x", "3", "4"}, 0, 0, "parse int \"x\": invalid syntax"},
      {{"cpu", "1", "2", "3", "99999999999999999999"}, 0, 0, "parse int \"99999999999999999999\": value out of range"},
      {{"cpu", "1", "2", "3", "4.5"}, 0, 0, "parse int \"4.5\": invalid syntax"},
      {{"cpu", "-1", "2", "3", "4"}, 8, 4, ""},
      // Counters that overflow the sum must not crash; the result is garbage but defined.
      {{"cpu", "9223372036854775807", "9223372036854775807", "1", "1"}, 0, 1, "overflow-ok"},
  };
  for (const auto& c : cases) {
    auto got = parseCPUStatTotals(c.fields);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->total, c.total);
      EXPECT_EQ(got->idle, c.idle);
    } else if (c.err == "overflow-ok") {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->idle, c.idle);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.err);
    }
  }
}

// Old top prints a "%", so its idle field settles the answer at once: 100 - 96.7 = 3.3, rounded to
// 3, with one command run.
TEST(ProbeCPUUsage, OldTopFormatNeedsOneCommand) {
  FakeRunner r;
  r.reply(kTop, " 96.7%id\n");
  auto got = probeCPUUsage(r, milliseconds(0));
  EXPECT_EQ(got.percent, 3);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.command.command, kTop);
  EXPECT_EQ(r.ran.size(), 1u);
}

// When top gives no usable value, two /proc/stat samples are taken and percent = (total delta -
// idle delta) / total delta. With sample a, total 10000 and idle 9000; the newer-top case then has
// total 10400 and idle 9380, so 20 busy out of 400 is 5%. Every error case keeps top as the
// recorded command, while successes record the second stat run.
TEST(ProbeCPUUsage, ProcStatFallback) {
  struct Case {
    const char* what;
    std::string topOut;
    int topExit;
    std::string s1, s2;
    int s1Exit, s2Exit;
    int want;
    std::string err;       // empty: no error
    bool recordIsTop;      // else the second /proc/stat record
  };
  const std::string a = "cpu  1000 0 0 9000 0 0 0 0 0 0\n";
  const Case cases[] = {
      {"newer top format", " 96.7 id", 0, a, "cpu  1020 0 0 9380 0 0 0 0 0 0\n", 0, 0, 5, "", false},
      {"top missing", "sh: top: not found", 127, a, "cpu  1020 0 0 9380 0 0 0 0 0 0\n", 0, 0, 5, "", false},
      {"equal totals", "", 0, a, a, 0, 0, 0, "", false},
      {"totals going backwards", "", 0, "cpu  2000 0 0 9000\n", a, 0, 0, 0, "", false},
      {"idle grew more than total: clamped", "", 0, a, "cpu  900 0 0 9200 0 0 0 0 0 0\n", 0, 0, 0, "", false},
      {"all busy", "", 0, a, "cpu  1400 0 0 9000 0 0 0 0 0 0\n", 0, 0, 100, "", false},
      {"three numbers only", "", 0, "cpu 1 2 3\n", "cpu 1 2 3\n", 0, 0, 0, "", false},
      {"per-core header", "", 0, "cpu0 1 2 3 4 5\n", "cpu0 1 2 3 4 5\n", 0, 0, 0, "unexpected /proc/stat header",
       true},
      {"garbage counter", "", 0, a, "cpu 1 2 x 4 5\n", 0, 0, 0, "parse int \"x\": invalid syntax", true},
      {"first sample fails", "", 0, "awk: cannot open /proc/stat", a, 2, 0, 0, "command failed with exit code 2",
       true},
      {"second sample fails", "", 0, a, "", 0, 1, 0, "command failed with exit code 1", true},
      {"binary noise", "\x01\x02", 0, "\xff\xfe\xfd"s, "\x00\x00"s, 0, 0, 0, "", false},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.reply(kTop, c.topOut, c.topExit);
    r.reply(kStat, c.s1, c.s1Exit);
    r.reply(kStat, c.s2, c.s2Exit);
    auto got = probeCPUUsage(r, milliseconds(0));
    EXPECT_EQ(got.percent, c.want) << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(got.error) << c.what;
    } else {
      ASSERT_TRUE(got.error) << c.what;
      EXPECT_EQ(got.error->message, c.err) << c.what;
    }
    EXPECT_EQ(got.command.command, c.recordIsTop ? kTop : kStat) << c.what;
  }
}

// A top field without "%" forces the fallback. Its samples differ by 100 total and 90 idle, so
// usage is 10%. With no pause argument, at least kProcStatPause must pass between the samples.
TEST(ProbeCPUUsage, PausesBetweenTheTwoSamples) {
  FakeRunner r;
  r.reply(kTop, " 1.0 id");
  r.reply(kStat, "cpu  1000 0 0 9000 0\n");
  r.reply(kStat, "cpu  1010 0 0 9090 0\n");
  auto start = std::chrono::steady_clock::now();
  auto got = probeCPUUsage(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kProcStatPause);
  EXPECT_EQ(got.percent, 10);
  EXPECT_EQ(r.ran, (std::vector<std::string>{kTop, kStat, kStat}));
}

// ---- memory ----

constexpr const char* kDebianMeminfo =
    "MemTotal:        4015876 kB\n"
    "MemFree:          180512 kB\n"
    "MemAvailable:    3006332 kB\n"
    "Buffers:          125184 kB\n"
    "Cached:          2651260 kB\n"
    "SwapCached:            0 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// Used = total - available, as a rounded percent clamped to 0..100. Available is MemAvailable when
// non-zero, else MemFree+Buffers+Cached. For example, 800 total and 200 available gives 75. The
// Debian sample gives (4015876-3006332)/4015876 ≈ 25.1, which becomes 25. An unparsable value is
// skipped, and no total or a zero total gives 0.
TEST(ParseMemInfo, Table) {
  struct Case {
    const char* what;
    std::string text;
    int want;
  };
  const Case cases[] = {
      {"available given", "MemTotal: 800 kB\nMemAvailable: 200 kB\n", 75},
      {"available summed", "MemTotal: 800 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\n", 75},
      {"available zero is summed too", "MemTotal: 800\nMemAvailable: 0\nMemFree: 400\n", 50},
      {"no total", "MemFree: 100 kB\nMemAvailable: 50 kB\n", 0},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 50 kB\n", 0},
      {"real debian 12", kDebianMeminfo, 25},
      {"rounds half up", "MemTotal: 1000\nMemAvailable: 995\n", 1},
      {"last occurrence wins", "MemTotal: 100\nMemTotal: 800\nMemAvailable: 200\n", 75},
      {"colon optional, case-sensitive", "MemTotal 800\nmemavailable: 1\nMemAvailable 400\n", 50},
      {"unparsable value skipped", "MemTotal: lots\nMemTotal: 800\nMemAvailable: 2,0\nMemFree: 400\n", 50},
      {"available beyond total", "MemTotal: 100\nMemAvailable: 900\n", 0},
      {"negative total", "MemTotal: -100\nMemAvailable: 50\n", 100},
      {"huge numbers", "MemTotal: " + std::string(400, '9') + "\nMemAvailable: 1\n", 0},
      {"one field lines", "MemTotal:\n800\n", 0},
      {"garbage", "\x00\xff\x01 \x02\n::::\n"s, 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryPercent(parseMemInfo(c.text)), c.want) << c.what;
}

// On a non-zero exit the percent is 0 even though the output is parsable, and the runner's error
// is passed on.
TEST(ProbeMemoryUsage, CommandAndFailure) {
  FakeRunner ok;
  ok.reply("cat /proc/meminfo", kDebianMeminfo);
  auto got = probeMemoryUsage(ok);
  EXPECT_EQ(got.percent, 25);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.command.command, "cat /proc/meminfo");

  FakeRunner bad;
  bad.reply("cat /proc/meminfo", "MemTotal: 800\nMemAvailable: 200\n", 1);
  got = probeMemoryUsage(bad);
  EXPECT_EQ(got.percent, 0);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "command failed with exit code 1");
}

// ---- uptime ----

TEST(NormalizeUptimeOutput, Table) {
  // The result is the last line containing "up" in any case, cut to start at that word and
  // trimmed. Text without it is kept whole after trimming, and blank input becomes "Unknown".
  const std::pair<std::string, std::string> cases[] = {
      {"up 1 day, 2 hours\n", "up 1 day, 2 hours"},
      {"", "Unknown"},
      {" \n\t \r\n", "Unknown"},
      {"Welcome!\nup 5 minutes\n", "up 5 minutes"},
      {"Up 3 Days\n", "Up 3 Days"},
      {"up 1 minute\nup 2 minutes\nbye\n", "up 2 minutes"},
      {"  up 4 weeks, 1 day  \r\n", "up 4 weeks, 1 day"},
      {"10:01:02 up 3 days,  4:05,  1 user", "up 3 days,  4:05,  1 user"},
      {"no such words", "no such words"},
      {"\xff\xfe up \x01"s, "up \x01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeUptimeOutput(in), want) << "input '" << in << "'";
}

TEST(ProbeUptime, CommandAndFailure) {
  FakeRunner ok;
  ok.reply("uptime -p", "up 3 days, 4 hours\n");
  auto got = probeUptime(ok);
  EXPECT_EQ(got.uptime, "up 3 days, 4 hours");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.command.command, "uptime -p");

  // A failed command gives "Unknown" and keeps the command's exit code in the record.
  FakeRunner bad;  // busybox uptime has no -p
  bad.reply("uptime -p", "uptime: invalid option -- 'p'", 1);
  got = probeUptime(bad);
  EXPECT_EQ(got.uptime, "Unknown");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.command.exitCode, 1);
}

// ---- disk ----

constexpr const char* kDfT = "df -P -T -h -x tmpfs -x devtmpfs";
// This is the fallback for df builds that reject -T. Rows then carry an empty type.
constexpr const char* kDf = "df -P -h -x tmpfs -x devtmpfs";

// With a Type header, each row needs seven fields and every field after the sixth is joined with
// single blanks into the path. A "-" usage reads as 0, and the three-field line is skipped,
// leaving 4 rows.
TEST(ParseDiskOutput, WithTypeColumn) {
  auto got = parseDiskOutput(
      "Filesystem     Type  Size  Used Avail Use% Mounted on\n"
      "/dev/sda1      ext4   20G  4.1G   15G  22% /\n"
      "/dev/sda15     vfat  124M   12M  113M  10% /boot/efi\n"
      "/dev/sdb1      ext4  100G  1.0G   99G   1% /mnt/my   disk\n"
      "overlay     overlay   20G  4.1G   15G    - /var/lib/docker/overlay2/x/merged\n"
      "short line here\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], (DiskMount{"/", "/dev/sda1", "ext4", "20G", "4.1G", "15G", 22}));
  EXPECT_EQ((*got)[2].path, "/mnt/my disk");
  EXPECT_EQ((*got)[3].usage, 0);
  EXPECT_EQ((*got)[3].type, "overlay");
}

// The type layout applies only when the header's second word is exactly "Type". Blank lines before
// the header are skipped. A usage value that is out of range or malformed becomes 0. No usable
// data rows means no result at all.
TEST(ParseDiskOutput, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> rows;
    std::string firstPath, firstType;
    std::int64_t firstUsage;
  };
  const Case cases[] = {
      {"without type column (busybox)",
       "Filesystem                Size      Used Available Use% Mounted on\n"
       "/dev/root                 7.2G      1.5G      5.3G  22% /\n",
       1, "/", "", 22},
      {"header only", "Filesystem     Type  Size  Used Avail Use% Mounted on\n", std::nullopt, "", "", 0},
      {"empty", "", std::nullopt, "", "", 0},
      {"blank lines before header", "\n   \r\nFilesystem Type Size Used Avail Use% Mounted on\n"
                                    "a b c d e 5% /x\n", 1, "/x", "b", 5},
      {"type header is exact", "Filesystem type Size Used Avail Use% Mounted\na 1 2 3 4% /m\n", 1, "/m", "", 4},
      {"rows too short for type layout", "Filesystem Type\na b c d e f\n", std::nullopt, "", "", 0},
      {"usage out of range", "Filesystem Size Used Avail Use% Mounted on\nd 1 2 3 99999999999999999999% /\n", 1,
       "/", "", 0},
      {"usage with two percent signs", "Filesystem Size Used Avail Use% Mounted on\nd 1 2 3 5%% /\n", 1, "/", "", 0},
      {"binary garbage", "\xff\xfe\x00\n\x01 \x02 \x03 \x04 \x05 \x06\n"s, 1, "\x06", "", 0},
  };
  for (const auto& c : cases) {
    auto got = parseDiskOutput(c.text);
    if (!c.rows) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->size(), *c.rows) << c.what;
    EXPECT_EQ((*got)[0].path, c.firstPath) << c.what;
    EXPECT_EQ((*got)[0].type, c.firstType) << c.what;
    EXPECT_EQ((*got)[0].usage, c.firstUsage) << c.what;
  }
}

// When df -T fails, plain df is run instead. Its result and command become the recorded ones, with
// no error.
TEST(ProbeDiskMounts, FallsBackWhenDfRejectsT) {
  FakeRunner r;
  r.reply(kDfT, "df: invalid option -- 'T'\nBusyBox v1.36.1 multi-call binary.", 1);
  r.reply(kDf, "Filesystem Size Used Available Use% Mounted on\n/dev/vda1 9.8G 2.0G 7.3G 22% /\n");
  auto got = probeDiskMounts(r);
  EXPECT_FALSE(got.error);
  ASSERT_TRUE(got.mounts);
  ASSERT_EQ(got.mounts->size(), 1u);
  EXPECT_EQ((*got.mounts)[0].type, "");
  EXPECT_EQ(got.command.command, kDf);
}

// When both df commands fail, the error reported is the first one's (exit 2), while the recorded
// command is the second one.
TEST(ProbeDiskMounts, BothFailingReportsTheFirstError) {
  FakeRunner r;
  r.reply(kDfT, "", 2);
  r.reply(kDf, "", 1);
  auto got = probeDiskMounts(r);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "command failed with exit code 2");
  EXPECT_FALSE(got.mounts);
  EXPECT_EQ(got.command.command, kDf);
}

// ---- processes ----

std::string psLines(int n) {
  // Row i has CPU 1.5*i and memory (n-i)*0.5. CPU therefore rises with pid and memory falls, which
  // fixes the expected order of both rankings.
  std::string out;
  for (int i = 1; i <= n; ++i) out += text::format("%5d proc%d %4.1f %4.1f\n", i, i, i * 1.5, (n - i) * 0.5);
  return out;
}

// A row needs a numeric pid, one-word name, CPU and memory, and any later fields are ignored.
// Header rows fail the pid parse. A name with a blank pushes a word into the CPU column, so that
// row is dropped. Comma decimals are rejected.
TEST(ParseProcessUsage, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"plain", "    1 systemd          0.0  0.3\n  742 sshd             0.1  0.2\n", 2},
      {"header skipped in any case", "  PID COMMAND %CPU %MEM\n pid x 1 1\n 7 bash 0.0 0.1\n", 1},
      {"name with a blank shifts columns", "1234 Web Content 12.0 3.4\n 5 ok 1 1\n", 1},
      {"too few fields", "1 a 2\n", 0},
      {"non-number pid", "x a 1 1\n", 0},
      {"pid out of range", "99999999999999999999 a 1 1\n", 0},
      {"comma decimal", "1 a 1,5 2\n", 0},
      {"extra columns ignored", "1 a 1 2 extra stuff\n", 1},
      {"garbage", "\x00\xff\xfe\n\x01 \x02 \x03 \x04\n"s, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcessUsage(c.text).size(), c.count) << c.what;
  auto one = parseProcessUsage("  742 sshd  0.1  0.2\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (ProcessUsage{742, "sshd", 0.1, 0.2}));
}

// Returns the top n by the chosen key in descending order and leaves the input order unchanged.
// For 25 rows and n=10, CPU gives pids 25 down to 16. Zero or negative n gives nothing, and fewer
// rows than n returns them all.
TEST(TopProcessesBy, LimitsAndOrders) {
  auto all = parseProcessUsage(psLines(25));
  ASSERT_EQ(all.size(), 25u);
  auto byCPU = topProcessesBy(all, 10, ProcessKey::CPU);
  ASSERT_EQ(byCPU.size(), 10u);
  EXPECT_EQ(byCPU.front().pid, 25);
  EXPECT_EQ(byCPU.back().pid, 16);
  auto byMem = topProcessesBy(all, 10, ProcessKey::Memory);
  EXPECT_EQ(byMem.front().pid, 1);
  for (std::size_t i = 1; i < byMem.size(); ++i) EXPECT_GE(byMem[i - 1].memory, byMem[i].memory);
  EXPECT_EQ(all.front().pid, 1) << "the parsed list is not reordered";

  EXPECT_EQ(topProcessesBy(all, 0, ProcessKey::CPU).size(), 0u);
  EXPECT_EQ(topProcessesBy(all, -3, ProcessKey::CPU).size(), 0u);
  EXPECT_EQ(topProcessesBy({}, 10, ProcessKey::CPU).size(), 0u);
  EXPECT_EQ(topProcessesBy(parseProcessUsage(psLines(3)), 10, ProcessKey::CPU).size(), 3u);
}

// One ps command feeds both top-10 lists. Empty output gives empty lists, while a failed command
// gives no lists and an error.
TEST(ProbeTopProcessUsage, ListsAndFailure) {
  const char* cmd = "LC_ALL=C ps -eo pid,comm,%cpu,%mem --no-headers";
  FakeRunner ok;
  ok.reply(cmd, psLines(25));
  auto got = probeTopProcessUsage(ok);
  EXPECT_FALSE(got.error);
  ASSERT_TRUE(got.byCPU && got.byMemory);
  EXPECT_EQ(got.byCPU->size(), 10u);
  EXPECT_EQ(got.byMemory->size(), 10u);

  FakeRunner empty;
  empty.reply(cmd, "");
  got = probeTopProcessUsage(empty);
  ASSERT_TRUE(got.byCPU);
  EXPECT_TRUE(got.byCPU->empty()) << "an empty listing is an empty list, not no list";

  FakeRunner bad;
  bad.reply(cmd, "ps: unknown option", 1);
  got = probeTopProcessUsage(bad);
  EXPECT_TRUE(got.error);
  EXPECT_FALSE(got.byCPU);
  EXPECT_FALSE(got.byMemory);
}

}  // namespace
}  // namespace corvelle::probe
