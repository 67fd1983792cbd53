/*
 * Checks SELinux status probing. parseSELinuxMode turns the mode command's output into an enabled
 * flag and a lower-cased mode. probeSELinuxMode and probeSELinuxDetails run the mode and denials
 * commands through a ScriptedRunner and keep each command they ran. The JSON test pins
 * recentBlocks as an array in both directions.
 */
#include "probe/ssh_command_selinux.hpp"

#include <gtest/gtest.h>

#include "scripted_runner.hpp"

namespace corvelle::probe {
namespace {

using testing::commandsOf;
using testing::ScriptedRunner;

TEST(SELinuxMode, Parse) {
  struct Case {
    std::string out;
    bool enabled;
    std::string mode;
  };
  // Only enforcing and permissive set enabled. Other text is trimmed and lower-cased but leaves
  // enabled false, and empty or blank output gives "unknown".
  const Case cases[] = {
      {"Enforcing\n", true, "enforcing"}, {"Permissive", true, "permissive"}, {"Disabled\n", false, "disabled"},
      {"  ERZWINGEND \n", false, "erzwingend"}, {"", false, "unknown"}, {"\n \n", false, "unknown"},
  };
  for (const auto& c : cases) {
    auto s = parseSELinuxMode(c.out);
    EXPECT_EQ(s.enabled, c.enabled) << c.out;
    EXPECT_EQ(s.mode, c.mode) << c.out;
    EXPECT_TRUE(s.recentBlocks.empty());
  }
}

TEST(SELinuxMode, ProbeFailureLeavesUnknown) {
  ScriptedRunner r;
  // A non-zero exit discards the output even though it reads Enforcing, so the value stays
  // default-constructed.
  r.on(kSELinuxModeCommand, "Enforcing", 1);
  auto c = probeSELinuxMode(r);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.value, SELinuxStatus{});
  EXPECT_EQ(c.value.mode, "unknown");
  EXPECT_EQ(commandsOf(c.commands), std::vector<std::string>{kSELinuxModeCommand});
}

TEST(SELinuxDetails, DenialsAndErrorChoice) {
  {
    ScriptedRunner r;
    // Denial lines are trimmed and blank lines are dropped, so four raw lines become two.
    r.on(kSELinuxModeCommand, "Enforcing\n").on(kSELinuxDenialsCommand, "----\n type=AVC msg=denied \n\n\n");
    auto c = probeSELinuxDetails(r);
    EXPECT_FALSE(c.error);
    EXPECT_EQ(c.value.mode, "enforcing");
    EXPECT_EQ(c.value.recentBlocks, (std::vector<std::string>{"----", "type=AVC msg=denied"}));
    EXPECT_EQ(commandsOf(c.commands), (std::vector<std::string>{kSELinuxModeCommand, kSELinuxDenialsCommand}));
  }
  {
    // The mode command's error wins; the denials are still read.
    ScriptedRunner r;
    r.on(kSELinuxModeCommand, "", 1).on(kSELinuxDenialsCommand, "denied 1\n");
    auto c = probeSELinuxDetails(r);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->message, "command failed with exit code 1");
    EXPECT_EQ(c.value.mode, "unknown");
    EXPECT_EQ(c.value.recentBlocks, std::vector<std::string>{"denied 1"});
  }
  {
    ScriptedRunner r;
    // When the denials command fails its output is dropped, leaving recentBlocks empty while the
    // mode is kept.
    r.on(kSELinuxModeCommand, "Permissive").on(kSELinuxDenialsCommand, "x\n", 2);
    auto c = probeSELinuxDetails(r);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->message, "command failed with exit code 2");
    EXPECT_EQ(c.value.mode, "permissive");
    EXPECT_TRUE(c.value.recentBlocks.empty());
  }
}

TEST(SELinuxJson, RecentBlocksNeverNull) {
  EXPECT_EQ(nlohmann::json(SELinuxStatus{}),
            nlohmann::json::parse(R"({"enabled":false,"mode":"unknown","recentBlocks":[]})"));
  // A null recentBlocks reads back as an empty list.
  auto back = nlohmann::json::parse(R"({"enabled":true,"mode":"enforcing","recentBlocks":null})").get<SELinuxStatus>();
  EXPECT_TRUE(back.recentBlocks.empty());
  EXPECT_TRUE(back.enabled);
}

}  // namespace
}  // namespace corvelle::probe
