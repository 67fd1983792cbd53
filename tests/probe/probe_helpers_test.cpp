/*
 * Checks the helpers that shape probe records. toProbeCommand copies a CommandResult into a
 * ProbeCommand, trims and caps its output and turns its duration into whole milliseconds.
 * ProbeCommand's JSON drops an empty output key. failedProbeLog and buildProbeLog build ProbeLog
 * entries whose status and summary follow from the ProbeWarnings collected.
 */
#include "probe/ssh_probe_helpers.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvelle::probe {
namespace {

// Trimming covers ASCII whitespace and also the U+00A0 no-break space. A duration of 1999999999 ns
// becomes 1999 ms, truncated rather than rounded to 2000.
TEST(ToProbeCommand, CopiesTrimsAndCaps) {
  struct Case {
    const char* what;
    std::string output;
    std::string want;
  };
  // One byte over the 2000-byte cap: the output is cut to 2000 and "..." is appended, 2003 bytes
  // in all.
  const std::string k2001(2001, 'a');
  const Case cases[] = {
      {"trimmed", " \t\r\nhello\n \u00A0", "hello"},
      {"exactly 2000 bytes kept", "\n" + std::string(2000, 'b') + "\n", std::string(2000, 'b')},
      {"2001 bytes cut to 2000 plus dots", "  " + k2001 + "  ", std::string(2000, 'a') + "..."},
      {"empty stays empty", "   \n", ""},
  };
  for (const auto& c : cases) {
    ssh::CommandResult r;
    r.command = "echo x";
    r.output = c.output;
    r.exitCode = 3;
    r.duration = std::chrono::nanoseconds(1999999999);
    ProbeCommand pc = toProbeCommand(r);
    EXPECT_EQ(pc.output, c.want) << c.what;
    EXPECT_EQ(pc.command, "echo x");
    EXPECT_EQ(pc.exitCode, 3);
    EXPECT_EQ(pc.duration, 1999) << "milliseconds, truncated";
  }
  // Only leading blanks here; a size of 2003 shows they are trimmed before the cap is applied, so
  // they never count against it.
  ssh::CommandResult r;
  r.output = "  " + k2001;
  EXPECT_EQ(toProbeCommand(r).output.size(), 2003u);
}

TEST(ProbeCommandJson, OutputKeyLeftOutWhenEmpty) {
  // Aggregate order is command, duration, exitCode, output.
  nlohmann::json withOut = ProbeCommand{"ls", 5, 0, "a"};
  EXPECT_EQ(withOut, (nlohmann::json{{"command", "ls"}, {"duration", 5}, {"exitCode", 0}, {"output", "a"}}));
  nlohmann::json without = ProbeCommand{"true", 1, 0, ""};
  EXPECT_FALSE(without.contains("output"));
  // Reading JSON without "output" restores an empty string, so the round trip compares equal.
  EXPECT_EQ(without.get<ProbeCommand>(), (ProbeCommand{"true", 1, 0, ""}));
}

TEST(ProbeLogs, FailedAndBuiltLogs) {
  ProbeLog failed = failedProbeLog("no ssh auth methods available");
  // A failed log gets an id of "probe-failed-" plus digits and an ISO-8601 timestamp ending in Z
  // or a UTC offset.
  EXPECT_TRUE(std::regex_match(failed.id, std::regex("probe-failed-[0-9]+"))) << failed.id;
  EXPECT_TRUE(std::regex_match(failed.timestamp,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << failed.timestamp;
  EXPECT_EQ(failed.status, "failure");
  EXPECT_EQ(failed.duration, 0);
  EXPECT_TRUE(failed.commands.empty());
  EXPECT_EQ(failed.summary, "no ssh auth methods available");

  ProbeWarnings none;
  // buildProbeLog puts the given id between "probe-" and the digits; with no warnings the status
  // is success.
  ProbeLog ok = buildProbeLog("7", {ProbeCommand{"a", 1, 0, ""}}, none, 1234);
  EXPECT_TRUE(std::regex_match(ok.id, std::regex("probe-7-[0-9]+"))) << ok.id;
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.summary, "All checks completed successfully");
  EXPECT_EQ(ok.duration, 1234);
  EXPECT_EQ(ok.commands.size(), 1u);

  ProbeWarnings w;
  // add returns false and records nothing for an empty optional, and true when it records an
  // error.
  EXPECT_FALSE(w.add("cpu: ", std::nullopt));
  EXPECT_TRUE(w.add("cpu: ", Error("boom")));
  EXPECT_TRUE(w.add("vms: ", Error("bang")));
  ProbeLog partial = buildProbeLog("7", {}, w, 0);
  EXPECT_EQ(partial.status, "partial");
  // Warnings are joined as prefix plus message, separated by "; ", in the order they were added.
  EXPECT_EQ(partial.summary, "Probe completed with warnings: cpu: boom; vms: bang");
}

}  // namespace
}  // namespace corvelle::probe
