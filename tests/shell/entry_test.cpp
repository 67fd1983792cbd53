// The entry point: the version query, the update check interval and the
// program starting on anything else. Runs the real executable.
#include <gtest/gtest.h>

#include <fstream>

#include "app/build_settings.hpp"
#include "child_process.hpp"

using corvelle::testing_support::Child;
using corvelle::testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// Path of the built program under test, supplied at build time through the CORVELLE_EXE macro, so
// every entry-point test runs the real executable.
const std::string kExe = CORVELLE_EXE;

// Builds a child environment rooted in a throwaway directory: HOME and the three XDG directories
// sit inside it, PATH is reduced to system directories, TZ is fixed to UTC, and all proxy
// variables plus the lifecycle base URL point at port 9 on loopback. Callers then add or override
// entries such as CORVELLE_LISTEN.
std::map<std::string, std::string> isolatedEnv(const TempDir& home) {
  return {{"HOME", home.path()},
          {"XDG_CONFIG_HOME", home.path() + "/config"},
          {"XDG_DATA_HOME", home.path() + "/data"},
          {"XDG_CACHE_HOME", home.path() + "/cache"},
          {"PATH", "/usr/bin:/bin"},
          {"TZ", "UTC"},
          // Start-up fetches (lifecycle data) go to a closed loopback port, never out.
          {"https_proxy", "http://127.0.0.1:9"},
          {"HTTPS_PROXY", "http://127.0.0.1:9"},
          {"http_proxy", "http://127.0.0.1:9"},
          {"no_proxy", ""},
          {"CORVELLE_LIFECYCLE_BASE_URL", "http://127.0.0.1:9"}};
}

// Each case pairs a raw setting with the expected interval in seconds. Surrounding spaces are
// accepted. Zero, negatives, non-numbers, empty or blank text, trailing junk and fractions all
// fall back to 300 seconds, so "12abc" gives 300 rather than 12.
TEST(CheckIntervalTest, FallsBackToFiveMinutes) {
  struct Case {
    const char* setting;
    long seconds;
  };
  for (auto c : {Case{" 60 ", 60}, Case{"60", 60}, Case{"1", 1}, Case{"0", 300}, Case{"-5", 300}, Case{"abc", 300},
                 Case{"", 300}, Case{"  ", 300}, Case{"12abc", 300}, Case{"1.5", 300}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(corvelle::app::checkInterval(c.setting).count(), c.seconds);
  }
}

// Only the exact words "--version" or "-v" count, at any position after the program name. A value
// suffix, a single dash, a doubled letter, a change of case or no arguments at all do not.
TEST(VersionQueryTest, ExactWordsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {{"--version"}, true},         {{"-v"}, true},           {{"foo", "--version"}, true},
      {{"x", "y", "-v", "z"}, true}, {{"--version=1"}, false}, {{"-version"}, false},
      {{"-vv"}, false},              {{"--Version"}, false},   {{}, false},
  };
  for (const auto& c : cases) {
    // The program name goes first so wantsVersion sees argv as main would. av holds pointers into
    // argv's strings, so argv must stay alive and unchanged during the call.
    std::vector<std::string> argv = {"corvelle"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    EXPECT_EQ(corvelle::app::wantsVersion(static_cast<int>(av.size()), av.data()), c.wanted)
        << ::testing::PrintToString(c.args);
  }
}

// For each argument list holding a version flag, the real program must exit 0, print only the
// version text on stdout, write nothing to stderr and leave the isolated HOME empty.
TEST(EntryPointTest, VersionQueryPrintsAndStartsNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-v"}, {"serve", "--version"},
                                        {"--other", "-v", "tail"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir home;
    auto env = isolatedEnv(home);
    // Even with browser mode asked for, nothing may listen or touch the home.
    env["CORVELLE_LISTEN"] = "127.0.0.1:0";
    Child child(kExe, args, env);
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.wait(10s), 0) << child.err();
    EXPECT_EQ(child.out(), "0.0.3");  // no line end
    EXPECT_EQ(child.err(), "");
    EXPECT_TRUE(home.empty()) << "the version query created files in HOME";
  }
}

// "--version=1" is not a version query, so the program starts in browser mode. The test waits for
// its UI address on stderr, then expects SIGTERM to end it with status 0 and nothing on stdout.
TEST(EntryPointTest, VersionWithValueStartsTheProgram) {
  TempDir home;
  auto env = isolatedEnv(home);
  env["CORVELLE_LISTEN"] = "127.0.0.1:0";
  Child child(kExe, {"--version=1"}, env);
  ASSERT_TRUE(child.started());
  // Port 0 lets the system choose, so only the address prefix before the port is matched.
  bool up = child.waitForStderr(
      [](const std::string& e) { return e.find("Corvelle UI: http://127.0.0.1:") != std::string::npos; }, 20s);
  EXPECT_TRUE(up) << child.err();
  EXPECT_EQ(child.out(), "");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
}

// A wildcard listen address must make the program exit with status 1 and mention loopback in its
// error.
TEST(EntryPointTest, BrowserModeRefusesANonLoopbackAddress) {
  TempDir home;
  auto env = isolatedEnv(home);
  env["CORVELLE_LISTEN"] = "0.0.0.0:0";
  Child child(kExe, {}, env);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(20s), 1);
  EXPECT_NE(child.err().find("loopback"), std::string::npos) << child.err();
}

}  // namespace

namespace {

TEST(EntryPointTest, FailedServiceStartUpEndsWithStatusOne) {
  TempDir home;
  auto env = isolatedEnv(home);
  // A configuration "directory" that is a file: the first service cannot open its database.
  std::ofstream(home.path() + "/not-a-dir") << "x";
  env["XDG_CONFIG_HOME"] = home.path() + "/not-a-dir";
  env["CORVELLE_LISTEN"] = "127.0.0.1:0";
  Child child(kExe, {}, env);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(20s), 1) << child.err();
  // The message must name the failing service, matched up to the separator before the underlying
  // cause.
  EXPECT_NE(child.err().find("error starting service 'main.ConnectionService': "), std::string::npos) << child.err();
}

}  // namespace
