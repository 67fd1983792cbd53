/*
 * Checks how the OS of a host is named and typed. parseOSRelease turns key=value text into a
 * display name and an OS type, and normalizeOSType maps a raw ID onto a small set of types.
 * probeOSRelease tries /etc/os-release, then /usr/lib/os-release, then an lsb_release-or-uname
 * command through a FakeRunner. The probe tests pin how far that chain goes, which commands are
 * logged, and which error survives when several steps fail.
 */
#include "probe/ssh_command_os_release.hpp"

#include <gtest/gtest.h>

#include "fake_runner.hpp"

namespace corvelle::probe {
namespace {

using fakes::FakeRunner;
using namespace std::string_literals;

// The expected values fix the parsing rules. The name is PRETTY_NAME when it is not blank, and
// otherwise NAME followed by VERSION or VERSION_ID. Double quotes are stripped and single quotes
// kept. A key counts only when it is spelled exactly and '=' follows it at once. When no name
// results, the type is empty too, even with an ID present. Otherwise a missing or unknown ID gives
// "debian".
TEST(ParseOSRelease, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
    std::string type;
  };
  // A line long enough that reading stops at it, so only keys before it count: NAME=Before
  // survives and PRETTY_NAME=After is never seen.
  const std::string longLine(70 * 1024, 'x');
  // Worked example: NAME="Fedora Linux" with VERSION_ID=39 and no PRETTY_NAME gives "Fedora Linux
  // 39". For "ID==arch=", only the first '=' splits, so the value "=arch=" is unknown and maps to
  // debian.
  const Case cases[] = {
      {"ubuntu pretty name in quotes",
       "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"
       "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04\"\n",
       "Ubuntu 22.04.3 LTS", "ubuntu"},
      {"name and version", "NAME=\"Fedora Linux\"\nVERSION=\"39 (Server Edition)\"\nID=fedora\n",
       "Fedora Linux 39 (Server Edition)", "fedora"},
      {"name and version id", "NAME=\"Fedora Linux\"\nVERSION_ID=39\nID=fedora\n", "Fedora Linux 39", "fedora"},
      {"name alone", "NAME=Arch Linux\nID=arch\n", "Arch Linux", "arch"},
      {"version id alone", "VERSION_ID=12\n", "12", "debian"},
      {"id lower-cased", "PRETTY_NAME=Rocky\nID=Rocky\n", "Rocky", "rhel"},
      {"id quotes stripped first", "PRETTY_NAME=CentOS Stream 9\nID=\"centos\"\n", "CentOS Stream 9", "rhel"},
      {"single quotes kept", "PRETTY_NAME='Debian GNU/Linux 12'\nID=debian\n", "'Debian GNU/Linux 12'", "debian"},
      {"blanks around = set nothing", "PRETTY_NAME = Foo\nNAME =Bar\n", "", ""},
      {"all name keys empty", "PRETTY_NAME=\"\"\nNAME=\nVERSION=\nID=ubuntu\n", "", ""},
      {"last occurrence wins", "PRETTY_NAME=One\nPRETTY_NAME=Two\nID=fedora\nID=arch\n", "Two", "arch"},
      {"value full of = signs", "PRETTY_NAME=a=b==c\nID==arch=\n", "a=b==c", "debian"},
      {"only = signs", "=====\n==\n=\n", "", ""},
      {"keys are case-sensitive", "pretty_name=x\nName=y\n", "", ""},
      {"CRLF line ends", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\nID=debian\r\n",
       "Debian GNU/Linux 12 (bookworm)", "debian"},
      {"pretty name of blanks falls back to name", "PRETTY_NAME=\"   \"\nNAME=Alpine\nVERSION_ID=3.19\n",
       "Alpine 3.19", "debian"},
      {"unknown id is debian", "PRETTY_NAME=openSUSE Leap 15.5\nID=opensuse-leap\nID_LIKE=suse\n",
       "openSUSE Leap 15.5", "debian"},
      {"binary garbage", "\x00\xff\xfe=\x01\n\x80PRETTY_NAME\n"s, "", ""},
      {"lines after an over-long line are not read", "NAME=Before\n" + longLine + "\nPRETTY_NAME=After\n",
       "Before", "debian"},
      {"empty", "", "", ""},
      {"shell complaint of a missing file", "cat: /etc/os-release: No such file or directory", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseOSRelease(c.text);
    // c.what labels the failing row, since all rows share one test.
    EXPECT_EQ(got.name, c.name) << c.what;
    EXPECT_EQ(got.osType, c.type) << c.what;
  }
}

// normalizeOSType lower-cases but does not trim, so " arch" falls through to debian. redhat,
// centos, rocky and almalinux collapse to rhel. Every ID not listed, the empty one included,
// becomes debian.
TEST(NormalizeOSType, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"arch", "arch"},       {"fedora", "fedora"},  {"ubuntu", "ubuntu"},     {"UBUNTU", "ubuntu"},
      {"rhel", "rhel"},       {"redhat", "rhel"},    {"centos", "rhel"},       {"rocky", "rhel"},
      {"almalinux", "rhel"},  {"debian", "debian"},  {"raspbian", "debian"},   {"", "debian"},
      {"ol", "debian"},       {"amzn", "debian"},    {"linuxmint", "debian"},  {"pop", "debian"},
      {" arch", "debian"},    {"arch ", "debian"},   {"opensuse-leap", "debian"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(normalizeOSType(id), want) << "id '" << id << "'";
}

// These are the three commands probeOSRelease runs, in this order. Replies are registered against
// these exact texts, so any change to a command string must be made here as well.
constexpr const char* kEtc = "cat /etc/os-release";
constexpr const char* kUsr = "cat /usr/lib/os-release";
constexpr const char* kFallback = "lsb_release -ds 2>/dev/null || uname -srm";

// A usable name from the first file ends the probe, so exactly one command is logged.
TEST(ProbeOSRelease, FirstFileAnswers) {
  FakeRunner r;
  r.reply(kEtc, "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nID=ubuntu\n");
  auto got = probeOSRelease(r);
  EXPECT_EQ(got.name, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(got.osType, "ubuntu");
  EXPECT_FALSE(got.error);
  ASSERT_EQ(got.commands.size(), 1u);
  EXPECT_EQ(got.commands[0].command, kEtc);
}

// PRETTY_NAME= with no NAME yields no name, so the second file is read. r.ran shows both reads in
// order and nothing else.
TEST(ProbeOSRelease, SecondFileAfterAnEmptyFirst) {
  FakeRunner r;
  r.reply(kEtc, "PRETTY_NAME=\nID=fedora\n");
  r.reply(kUsr, "NAME=Fedora Linux\nVERSION_ID=39\nID=fedora\n");
  auto got = probeOSRelease(r);
  EXPECT_EQ(got.name, "Fedora Linux 39");
  EXPECT_EQ(got.osType, "fedora");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(r.ran, (std::vector<std::string>{kEtc, kUsr}));
}

// Once both files fail, the fallback's output becomes the name, trimmed at its ends with inner
// newlines kept. The type is forced to debian, and the earlier failures raise no error because the
// fallback answered. All three commands stay in the log.
TEST(ProbeOSRelease, FallbackNamesTheSystemAsDebian) {
  struct Case {
    const char* what;
    std::string fallbackOut;
    std::string name;
  };
  const Case cases[] = {
      {"uname one-line summary", "Linux 6.1.0-13-amd64 x86_64\n", "Linux 6.1.0-13-amd64 x86_64"},
      {"lsb_release description of ubuntu", "Ubuntu 22.04.3 LTS\n", "Ubuntu 22.04.3 LTS"},
      {"several lines kept whole", "  line one\nline two  \n", "line one\nline two"},
  };
  for (const auto& c : cases) {
    FakeRunner r;
    r.reply(kEtc, "cat: /etc/os-release: No such file or directory", 1);
    r.reply(kUsr, "cat: /usr/lib/os-release: No such file or directory", 1);
    r.reply(kFallback, c.fallbackOut);
    auto got = probeOSRelease(r);
    EXPECT_EQ(got.name, c.name) << c.what;
    EXPECT_EQ(got.osType, "debian") << c.what;
    EXPECT_FALSE(got.error) << c.what;
    EXPECT_EQ(got.commands.size(), 3u) << c.what;
  }
}

// All three steps fail: the name is "Unknown" and the reported error is the second file's exit
// code 1, not the fallback's 127.
TEST(ProbeOSRelease, EverythingFailingReportsTheSecondFilesError) {
  FakeRunner r;
  r.reply(kEtc, "cat: /etc/os-release: No such file or directory", 1);
  r.reply(kUsr, "cat: /usr/lib/os-release: No such file or directory", 1);
  r.reply(kFallback, "", 127);
  auto got = probeOSRelease(r);
  EXPECT_EQ(got.name, "Unknown");
  EXPECT_EQ(got.osType, "debian");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "command failed with exit code 1");
  EXPECT_EQ(got.commands.size(), 3u);
}

TEST(ProbeOSRelease, ErrorChoiceWhenTheFilesExistButNameNothing) {
  // Both files readable but useless, fallback prints nothing: "Unknown" with no error.
  {
    FakeRunner r;
    r.reply(kEtc, "ID=debian\n");
    r.reply(kUsr, "ID=debian\n");
    // Output of blanks trims to nothing, so the fallback names nothing and "Unknown" results
    // without an error.
    r.reply(kFallback, "   \n");
    auto got = probeOSRelease(r);
    EXPECT_EQ(got.name, "Unknown");
    EXPECT_FALSE(got.error);
  }
  // First file fails, second readable but useless, fallback fails: the first error
  // travels through the fallback.
  {
    FakeRunner r;
    r.reply(kEtc, "denied", 2);
    r.reply(kUsr, "ID=debian\n");
    r.reply(kFallback, "", 127);
    auto got = probeOSRelease(r);
    EXPECT_EQ(got.name, "Unknown");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "command failed with exit code 2");
  }
  // Files readable, fallback fails: the fallback's own error.
  {
    FakeRunner r;
    // Empty output with exit status 0 counts as a readable file, so the only failure left to
    // report is the fallback's.
    r.reply(kEtc, "");
    r.reply(kUsr, "");
    r.reply(kFallback, "", 127);
    auto got = probeOSRelease(r);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "command failed with exit code 127");
  }
}

// A command that cannot be started yields no result, so only the two file reads are logged. The
// error reported is still the file step's.
TEST(ProbeOSRelease, UnstartableFallbackIsNotLogged) {
  FakeRunner r;
  r.reply(kEtc, "", 1);
  r.reply(kUsr, "", 1);
  r.unstartable(kFallback);
  auto got = probeOSRelease(r);
  EXPECT_EQ(got.name, "Unknown");
  EXPECT_EQ(got.commands.size(), 2u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message, "command failed with exit code 1");
}

}  // namespace
}  // namespace corvelle::probe
