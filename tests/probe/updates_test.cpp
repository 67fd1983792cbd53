/*
 * Tests the parsers for apt, dnf and pacman update listings, and the probes that pick a package
 * manager from the OS type and run its commands through a ScriptedRunner. Each parser comes as a
 * pair: a list form that returns Update records, or no list when none are found, and a summary
 * form that counts total and security updates. The tests check that the summary total matches the
 * list for the same input, that failures give an error and a zeroed summary, and how absent lists
 * serialise to JSON.
 */
#include "probe/ssh_command_updates.hpp"

#include <gtest/gtest.h>

#include "scripted_runner.hpp"

namespace corvelle::probe {
namespace {

using testing::commandsOf;
using testing::ScriptedRunner;
using Updates = std::optional<std::vector<Update>>;

// The "jammy-security" suite marks this line as a security update.
const std::string kOpenssl =
    "openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.12 amd64 [upgradable from: 3.0.2-0ubuntu1.10]";
// The "linux-" package name is what marks this update as a kernel update.
const std::string kLinux =
    "linux-image-generic/jammy-updates 5.15.0.91.88 amd64 [upgradable from: 5.15.0.89.86]";

// Each apt case gives a single line and the Update expected from it, or no list when the line is
// rejected.
TEST(AptUpdates, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Update> want;
  };
  // The package is the text before the slash and the available version is the second field. The
  // installed version is taken from the last "[upgradable from: " marker up to the next "]". A
  // line with no slash, a lowercase "security" in the suite, or no marker all change the outcome
  // as the cases show.
  const Case cases[] = {
      {"security suite", kOpenssl, Update{"openssl", "3.0.2-0ubuntu1.10", "3.0.2-0ubuntu1.12", "security", false}},
      {"kernel package", kLinux, Update{"linux-image-generic", "5.15.0.89.86", "5.15.0.91.88", "normal", true}},
      {"kernel word", "kernel-tools/x 2 amd64 [upgradable from: 1]", Update{"kernel-tools", "1", "2", "normal", true}},
      {"no installed version", "foo/stable 1.2 amd64", std::nullopt},
      // The installed version stops at the first "]" after "from: ".
      {"brackets inside versions", "foo/stable 1:2.0[x] amd64 [upgradable from: 1:1.0[y]]",
       Update{"foo", "1:1.0[y", "1:2.0[x]", "normal", false}},
      {"last bracket wins", "foo/s 2 amd64 [upgradable from: 1] [upgradable from: 0]",
       Update{"foo", "0", "2", "normal", false}},
      {"no slash", "foo stable 1.2 amd64 [upgradable from: 1.1]", std::nullopt},
      {"anchored at start only", "foo/s 2 amd64 [upgradable from: 1] trailing",
       Update{"foo", "1", "2", "normal", false}},
      {"listing line", "Listing... Done", std::nullopt},
      {"case-sensitive security", "foo/Security 2 amd64 [upgradable from: 1]", Update{"foo", "1", "2", "normal", false}},
  };
  // For every case the summary total must agree with the size of the list, which is 0 or 1.
  for (const auto& c : cases) {
    auto got = parseAptUpdates(c.line);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
      EXPECT_EQ(parseAptUpdatesSummary(c.line).total, 0) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0], *c.want) << c.name;
      EXPECT_EQ(parseAptUpdatesSummary(c.line).total, 1) << c.name;
    }
  }
}

TEST(AptUpdates, SummaryCountsAndSecurity) {
  // The header, the blank line, the CRLF ending and the apt warning line must all be skipped, so
  // only the two package lines count.
  std::string out = "Listing...\n" + kOpenssl + "\r\n\n" + kLinux + "\nWARNING: apt does not have a stable CLI\n";
  auto s = parseAptUpdatesSummary(out);
  EXPECT_EQ(s.total, 2);
  EXPECT_EQ(s.security, 1);
  EXPECT_FALSE(s.rebootRequired);
}

TEST(AptUpdates, HugeAndHostileLinesDoNotCrash) {
  // A line of about 64 KiB must still parse as one update.
  std::string longLine = "p/s 1 " + std::string(64 * 1024 - 40, 'x') + " [upgradable from: 0]";
  EXPECT_EQ(parseAptUpdatesSummary(longLine).total, 1);
  std::string repeated;
  while (repeated.size() < 60000) repeated += "a/b c [upgradable from: ";
  EXPECT_EQ(parseAptUpdatesSummary(repeated).total, 0);
  // The length constructor keeps the embedded NUL, which a plain C string would cut off at.
  std::string withNul = std::string("a/b c d [upgradable from: 1\0]", 29) + "]";
  parseAptUpdates(withNul);  // no crash; any answer
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37) & 0xFF);
  parseAptUpdates(binary);
}

// The dnf summary counts the two-field "odd.noarch" line, but the list needs three fields, so the
// summary reports 3 while the list holds 2. Neither counts the metadata header.
TEST(DnfUpdates, SummaryAndListUseDifferentFieldCounts) {
  std::string out =
      "Last metadata expiration check: 0:12:01 ago on Mon 01 Jan 2024.\n"
      "kernel.x86_64   6.6.8-200.fc39   updates\n"
      "curl.x86_64     8.2.1-4.fc39     updates\n"
      "odd.noarch      1.0\n";
  auto s = parseDnfUpdatesSummary(out);
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.security, 0);
  auto l = parseDnfUpdates(out);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  // Dnf output has no installed version, so currentVersion is empty, and the "kernel" name sets
  // isKernel.
  EXPECT_EQ((*l)[0], (Update{"kernel.x86_64", "", "6.6.8-200.fc39", "normal", true}));
  EXPECT_EQ((*l)[1], (Update{"curl.x86_64", "", "8.2.1-4.fc39", "normal", false}));
  // A header-only output must give no list instead of an empty one.
  EXPECT_EQ(parseDnfUpdates("Last metadata expiration check: now\n"), std::nullopt);
}

TEST(PacmanUpdates, ArrowForms) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Update> want;
  };
  // The arrow form "name old -> new" fills both versions, and any trailing note is ignored. In
  // every other case the cases expect the last field as the available version, an empty current
  // version, and at least two fields.
  const Case cases[] = {
      {"arrow", "linux 6.6.1.arch1-1 -> 6.6.2.arch1-1", Update{"linux", "6.6.1.arch1-1", "6.6.2.arch1-1", "normal", true}},
      {"arrow with note", "vim 9.0-1 -> 9.1-1 [ignored]", Update{"vim", "9.0-1", "9.1-1", "normal", false}},
      {"name and one version", "foo 1.2", Update{"foo", "", "1.2", "normal", false}},
      {"arrow last", "foo 1.0 ->", Update{"foo", "", "->", "normal", false}},
      {"arrow second is not used", "foo -> 2 3", Update{"foo", "", "3", "normal", false}},
      {"one field", "foo", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parsePacmanUpdates(c.line);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
      EXPECT_EQ(parsePacmanUpdatesSummary(c.line).total, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)[0], *c.want) << c.name;
    EXPECT_EQ(parsePacmanUpdatesSummary(c.line).total, 1) << c.name;
  }
}

TEST(ProbeUpdatesSummary, ManagerPerOSType) {
  struct Case {
    const char* osType;
    std::vector<std::string> commands;
    UpdatesSummary want;
  };
  // Debian and Ubuntu use apt plus the reboot check, Fedora and RHEL use the dnf summary, and Arch
  // uses pacman. Any other OS type, including an empty one, runs kNoUpdatesCommand and gets a zero
  // summary.
  const Case cases[] = {
      {"debian", {kAptUpdatesCommand, kRebootRequiredCommand}, {1, 1, true}},
      {"ubuntu", {kAptUpdatesCommand, kRebootRequiredCommand}, {1, 1, true}},
      {"fedora", {kDnfUpdatesSummaryCommand}, {1, 0, false}},
      {"rhel", {kDnfUpdatesSummaryCommand}, {1, 0, false}},
      {"arch", {kPacmanUpdatesCommand}, {2, 0, false}},
      {"suse", {kNoUpdatesCommand}, {}},
      {"", {kNoUpdatesCommand}, {}},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    // Every command is scripted, so the logged commands show exactly which ones the chosen manager
    // ran.
    r.on(kAptUpdatesCommand, kOpenssl)
        .on(kRebootRequiredCommand, "yes\n")
        .on(kDnfUpdatesSummaryCommand, "a.x86_64 1 updates\n")
        .on(kPacmanUpdatesCommand, "a 1 -> 2\nb 1 -> 2\n")
        .on(kNoUpdatesCommand, "");
    auto s = probeUpdatesSummary(r, c.osType);
    EXPECT_FALSE(s.error) << c.osType;
    EXPECT_EQ(commandsOf(s.commands), c.commands) << c.osType;
    EXPECT_EQ(s.value, c.want) << c.osType;
  }
}

// When apt fails, its error message is passed through, the reboot check is skipped, and the
// summary stays zero.
TEST(ProbeUpdatesSummary, AptFailureSkipsRebootCheck) {
  ScriptedRunner r;
  r.broken(kAptUpdatesCommand, "read: connection lost").on(kRebootRequiredCommand, "yes");
  auto s = probeUpdatesSummary(r, "ubuntu");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message, "read: connection lost");
  EXPECT_EQ(s.value, UpdatesSummary{});
  EXPECT_EQ(commandsOf(s.commands), std::vector<std::string>{kAptUpdatesCommand});
}

TEST(ProbeUpdatesSummary, RebootCheckFailingOrOddIsFalse) {
  // Only a zero exit whose output reads exactly "yes" after trimming whitespace sets
  // rebootRequired, so "YES" and a failing "yes" both give false. Both commands are still logged
  // and no error is raised.
  for (auto [out, code] : {std::pair{"yes", 2}, std::pair{"no", 0}, std::pair{" yes \n", 0}, std::pair{"YES", 0}}) {
    ScriptedRunner r;
    r.on(kAptUpdatesCommand, "").on(kRebootRequiredCommand, out, code);
    auto s = probeUpdatesSummary(r, "debian");
    EXPECT_FALSE(s.error);
    EXPECT_EQ(s.value.rebootRequired, std::string(out) == " yes \n") << out << " " << code;
    EXPECT_EQ(s.commands.size(), 2u);
  }
}

TEST(ProbeUpdatesSummary, DnfErrorGivesZeros) {
  ScriptedRunner r;
  // A nonzero dnf exit gives an error and a zeroed summary, even though the output has content.
  r.on(kDnfUpdatesSummaryCommand, "a b\n", 1);
  auto s = probeUpdatesSummary(r, "fedora");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.value, UpdatesSummary{});
}

TEST(ProbeUpdatesDetails, ListAndCounts) {
  ScriptedRunner r;
  r.on(kAptUpdatesCommand, kOpenssl + "\n" + kLinux + "\n").on(kRebootRequiredCommand, "no");
  auto d = probeUpdatesDetails(r, "ubuntu");
  EXPECT_FALSE(d.error);
  ASSERT_TRUE(d.value.updates);
  EXPECT_EQ(d.value.updates->size(), 2u);
  EXPECT_EQ(d.value.summary, (UpdatesSummary{2, 1, false}));
  // Apt details also run the reboot check, and the counts come from the same listing as the update
  // list.
  EXPECT_EQ(commandsOf(d.commands), (std::vector<std::string>{kAptUpdatesCommand, kRebootRequiredCommand}));

  // dnf list has no --cacheonly; nothing found is "no list".
  ScriptedRunner f;
  // The details probe uses kDnfUpdatesCommand, which differs from the summary command.
  f.on(kDnfUpdatesCommand, "Last metadata expiration check: x\n");
  auto e = probeUpdatesDetails(f, "rhel");
  EXPECT_FALSE(e.error);
  EXPECT_EQ(e.value.updates, std::nullopt);
  EXPECT_EQ(commandsOf(e.commands), std::vector<std::string>{kDnfUpdatesCommand});

  // A failing manager: zero summary, no list, the error.
  ScriptedRunner p;
  p.on(kPacmanUpdatesCommand, "a 1 -> 2", 1);
  auto g = probeUpdatesDetails(p, "arch");
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.value.updates, std::nullopt);
  EXPECT_EQ(g.value.summary, UpdatesSummary{});

  ScriptedRunner o;
  // An unknown OS type such as "gentoo" runs kNoUpdatesCommand and raises no error.
  o.on(kNoUpdatesCommand, "");
  auto h = probeUpdatesDetails(o, "gentoo");
  EXPECT_FALSE(h.error);
  EXPECT_EQ(commandsOf(h.commands), std::vector<std::string>{kNoUpdatesCommand});
}

TEST(UpdatesJson, NullVersusEmpty) {
  nlohmann::json j = UpdatesSummary{3, 1, true};
  // These JSON key names are the serialised form, so renaming a field changes the output.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"total":3,"security":1,"rebootRequired":true})"));
  nlohmann::json u = Update{"openssl", "1", "2", "security", false};
  EXPECT_EQ(u, nlohmann::json::parse(
                   R"({"package":"openssl","currentVersion":"1","availableVersion":"2","type":"security","isKernel":false})"));
  EXPECT_EQ(u.get<Update>(), (Update{"openssl", "1", "2", "security", false}));
  Updates none;
  // An absent update list serialises as JSON null, not as an empty array.
  EXPECT_TRUE(nlohmann::json(none).is_null());
}

}  // namespace
}  // namespace corvelle::probe
