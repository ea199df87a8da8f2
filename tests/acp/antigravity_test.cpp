/*
 * Tests two steps of an Antigravity turn: the minimum version check on the agent's initialize
 * result, and the launch, which finds the program, makes its home folder and builds the start
 * specification. The launch tests use real folders and an executable stub named agy inside the
 * test folder.
 */
#include "local-providers/antigravity/antigravity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <boost/json/parse.hpp>

#include "tests/support/agent_child.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
namespace js = boost::json;

// Only a version that can be read and is older than 1.5.1 is refused: "agy 1.4.9 (build 7)" is,
// and the message shows just its three numbers. 1.10.0 passes because 10 is compared with 5 as a
// number. A version with two numbers, of the wrong type or absent is let through.
TEST(AntigravityVersion, OlderThanTheMinimumIsRefused) {
  struct Case {
    std::string_view result;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {R"({"agentInfo":{"version":"1.5.1"}})", {}},
      {R"({"agentInfo":{"version":"1.5.0"}})", "Antigravity 1.5.0 is older than 1.5.1"},
      {R"js({"agentInfo":{"version":"agy 1.4.9 (build 7)"}})js", "Antigravity 1.4.9 is older than 1.5.1"},
      {R"({"agentInfo":{"version":"1.10.0"}})", {}},
      {R"({"agentInfo":{"version":"2.0"}})", {}},
      {R"({"agentInfo":{"version":104}})", {}},
      {R"({"agentInfo":{}})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto refused = check_antigravity_version(js::parse(c.result));
    if (c.refusal) {
      EXPECT_EQ(refused, new_engine_error(EngineErrorKind::Unavailable, *c.refusal)) << c.result;
    } else {
      EXPECT_EQ(refused, std::nullopt) << c.result;
    }
  }
}

class AntigravityLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "bin");
    fs::create_directories(folder_.path() / "data");
    std::ofstream(folder_.path() / "bin" / "agy") << "#!/bin/sh\n";
    // A file written through ofstream is not executable, and a command on the search path should
    // be.
    fs::permissions(folder_.path() / "bin" / "agy", fs::perms::owner_all);
    host_.search_path = (folder_.path() / "bin").string();
    host_.data_folder = folder_.path() / "data";
    entry_.id = "antigravity";
    entry_.title = "Antigravity";
    entry_.command = "agy";
    entry_.antigravity = true;
  }
  test::TestFolder folder_;
  host::ProviderHost host_ = test::unconfined_host(folder_.path());
  host::ProviderProgramEntry entry_;
};

TEST_F(AntigravityLaunchTest, MakesItsHomeAndStartsItInAcpMode) {
  auto spec = antigravity_launch(host_, entry_, folder_.path());
  ASSERT_TRUE(spec) << spec.error().message;
  const fs::path home = folder_.path() / "data" / "agy-home";
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_EQ(spec->program, folder_.path() / "bin" / "agy");
  EXPECT_EQ(spec->args, std::vector<std::string>{"acp"});
  // The environment is a list of pairs, so the name is searched for; the assertion after it guards
  // the dereference.
  auto gemini_home = std::find_if(spec->env.begin(), spec->env.end(), [](auto& p) { return p.first == "GEMINI_HOME"; });
  ASSERT_NE(gemini_home, spec->env.end());
  EXPECT_EQ(gemini_home->second, home.string());
  // Its home stays for the next turn.
  ASSERT_TRUE(antigravity_launch(host_, entry_, folder_.path()));
  // A home that already exists is no failure: the second launch must succeed and leave it in
  // place.
  EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(AntigravityLaunchTest, FailuresOfTheProgramAndTheHome) {
  auto missing = entry_;
  missing.command = "not-there";
  EXPECT_EQ(antigravity_launch(host_, missing, folder_.path()),
            fail(EngineErrorKind::Unavailable, "Antigravity is not installed"));
  // An ordinary file at the home's path makes the folder's creation fail without relying on
  // permissions, which would not stop root.
  std::ofstream(folder_.path() / "data" / "agy-home") << "a file where the folder goes";
  EXPECT_EQ(antigravity_launch(host_, entry_, folder_.path()),
            fail(EngineErrorKind::Sandbox, "Antigravity's home cannot be created"));
}

}  // namespace
}  // namespace orv
