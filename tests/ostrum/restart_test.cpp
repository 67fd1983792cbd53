/*
 * Tests restarting. The helper, spawned from a copy, swaps its own executable file and calls the
 * kit's default restart, which must start the same path with the same arguments in a new process
 * that does not inherit descriptor 77, and then exit with status 0. The second test checks that
 * start failures come back as errors and that a configured Restart hook replaces the default.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "ostrum/kit.hpp"
#include "ostrum/process.hpp"
#include "support.hpp"

extern char** environ;

namespace ostrum::testing {
namespace {

// Splits on newlines; a trailing newline adds no empty entry.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

TEST(RestartTest, StartsTheSameExecutableWithTheSameArgumentsAndExitsZero) {
  TempDir tmp;
  std::string dir = tmp.path().string();
  // A copy, because the helper swaps its own file as an update would.
  fs::create_directories(tmp.path() / "app");
  fs::copy_file(OSTRUM_RESTART_HELPER, tmp.path() / "app" / "helper");
  std::string helper = (tmp.path() / "app" / "helper").string();
  // The arguments include a space and an empty string, which must pass through unsplit and unlost,
  // giving "a b|--flag||".
  const char* argv[] = {helper.c_str(), dir.c_str(), "a b", "--flag", "", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // On failure the helper writes its error file, which is printed here.
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(tmp.path() / "error");

  // The restarted copy runs on its own, so the test polls for "second"; the helper renames it into
  // place only after writing it completely.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(tmp.path() / "second") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(tmp.path() / "second"));
  auto first = lines(readFile(tmp.path() / "first"));
  auto second = lines(readFile(tmp.path() / "second"));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 3u);
  // A different pid shows a new process was started.
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[1], "a b|--flag||");
  EXPECT_EQ(second[1], first[1]);
  // Only the standard streams (and the listing's own descriptor) are open.
  EXPECT_EQ(second[2].find(" 77 "), std::string::npos) << second[2];
}

TEST(RestartTest, FailureToStartIsReturnedAndTheProcessKeepsRunning) {
  // A missing executable is reported as an error instead of exiting the process.
  auto st = restartProcess("/nonexistent/corvelle");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "start /nonexistent/corvelle: no such file or directory");

  Config c;
  c.Executable = []() -> Result<std::string> { return fail("cannot find executable"); };
  // A failing executable lookup is returned unchanged; with a Restart hook configured, the hook's
  // result is returned instead.
  EXPECT_EQ(Kit::New(c)->Restart().error().message, "cannot find executable");
  c.Restart = [] { return Status{}; };
  EXPECT_TRUE(Kit::New(c)->Restart());
}

}  // namespace
}  // namespace ostrum::testing
