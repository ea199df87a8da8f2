#include "local-providers/engine/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/local-providers/engine/test_folder.hpp"

namespace orv {
namespace {

constexpr std::string_view malformed = "the desktop settings file is malformed";
constexpr std::string_view relative = "binary paths in the desktop settings file must be absolute";
constexpr std::string_view acp_id = "ACP agent ids take 1 to 32 of a-z, 0-9 and -";
constexpr std::string_view endpoint = "local endpoints must be http://127.0.0.1 or http://localhost URLs";
constexpr std::string_view long_text = "texts in the desktop settings file take at most 4096 bytes";

TEST(ParseSettings, ReadsBothRecordForms) {
  auto full = parse_settings(R"({
    "local_endpoints": {"local:lmstudio": "http://[::1]:1234/v1", "local:ollama": "http://localhost:11434/v1"},
    "binaries": {"codex": "/opt/codex/bin/codex"},
    "acp_agents": [
      {"id": "my-agent", "title": "My agent", "command": "/usr/local/bin/agent", "args": ["--acp", "-v"]},
      ["second", "Second", "/usr/bin/second"]
    ]
  })");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->binaries, (std::map<std::string, std::string>{{"codex", "/opt/codex/bin/codex"}}));
  ASSERT_EQ(full->acp_agents.size(), 2u);
  EXPECT_EQ(full->acp_agents[0], (CustomAcp{"my-agent", "My agent", "/usr/local/bin/agent", {"--acp", "-v"}}));
  EXPECT_EQ(full->acp_agents[1], (CustomAcp{"second", "Second", "/usr/bin/second", {}}));
  EXPECT_EQ(full->local_endpoints.size(), 2u);

  // The array form with only its first value leaves the rest empty.
  auto positional = parse_settings(R"([{"claude": "/usr/bin/claude"}])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->binaries.at("claude"), "/usr/bin/claude");
  EXPECT_TRUE(positional->acp_agents.empty());
  EXPECT_TRUE(positional->local_endpoints.empty());

  auto empty = parse_settings(" {} \r\n\t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
}

TEST(ParseSettings, DoubledKeyInsideAMapKeepsTheLaterValue) {
  auto settings = parse_settings(R"({"binaries": {"codex": "/first", "claude": "/c", "codex": "/second"}})");
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->binaries, (std::map<std::string, std::string>{{"claude", "/c"}, {"codex", "/second"}}));
}

TEST(ParseSettings, RefusesWithTheFirstBrokenRule) {
  const std::string id32(32, 'a');
  const std::string id33(33, 'a');
  const std::string long_path = "/" + std::string(4096, 'p');  // 4097 bytes
  const std::string path_4096 = "/" + std::string(4095, 'p');
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      // Format: doubled record keys, unknown keys, wrong types, trailing text.
      {R"({"binaries": {}, "binaries": {}})", malformed},
      {R"({"binaries": {}, "extra": 1})", malformed},
      {R"({"acp_agents": [{"id": "a", "id": "b", "title": "t", "command": "/x"}]})", malformed},
      {R"({"acp_agents": [{"id": "a", "title": "t"}]})", malformed},
      {R"({"acp_agents": [["a", "t"]]})", malformed},
      {R"({"acp_agents": [["a", "t", "/x", [], 5]]})", malformed},
      {R"({"acp_agents": [{"id": "a", "title": "t", "command": "/x", "args": null}]})", malformed},
      {R"([{}, [], {}, 1])", malformed},
      {R"({"binaries": null})", malformed},
      {R"({"binaries": {"codex": 5}})", malformed},
      {R"({"binaries": []})", malformed},
      {R"({} x)", malformed},
      {R"({"binaries": {},})", malformed},
      {"", malformed},
      {"\xFF", malformed},
      // The rules, in their order.
      {R"({"binaries": {"codex": "codex.exe"}})", relative},
      {R"({"binaries": {"codex": ""}})", relative},
      {R"({"acp_agents": [{"id": "a", "title": "t", "command": "bin/agent"}]})", relative},
      {R"({"binaries": {"codex": "rel"}, "acp_agents": [{"id": "A", "title": "t", "command": "/x"}]})", relative},
      {R"({"acp_agents": [{"id": "Agent", "title": "t", "command": "/x"}]})", acp_id},
      {R"({"acp_agents": [{"id": "", "title": "t", "command": "/x"}]})", acp_id},
      {R"({"acp_agents": [{"id": ")" + id33 + R"(", "title": "t", "command": "/x"}]})", acp_id},
      {R"({"acp_agents": [{"id": "a_b", "title": "t", "command": "/x"}]})", acp_id},
      {R"({"acp_agents": [{"id": "A", "title": "t", "command": "/x"}], "local_endpoints": {"x": "y"}})", acp_id},
      {R"({"local_endpoints": {"ollama": "http://localhost:11434/v1"}})", endpoint},
      {R"({"local_endpoints": {"local:ollama": "https://localhost:11434/v1"}})", endpoint},
      {R"({"local_endpoints": {"local:ollama": "http://192.168.1.2:11434/v1"}})", endpoint},
      // Every other text has a bound of its own, tested last.
      {R"({"binaries": {"codex": ")" + long_path + R"("}})", long_text},
      {R"({"binaries": {")" + long_path + R"(": "/x"}})", long_text},
      {R"({"acp_agents": [{"id": "a", "title": "t", "command": ")" + long_path + R"("}]})", long_text},
      {R"({"acp_agents": [{"id": "a", "title": ")" + long_path + R"(", "command": "/x"}]})", long_text},
      {R"({"acp_agents": [{"id": "a", "title": "t", "command": "/x", "args": ["-v", ")" + long_path + R"("]}]})", long_text},
      {R"({"local_endpoints": {"local:ollama": "http://localhost/)" + long_path + R"("}})", long_text},
      {R"({"binaries": {"codex": "rel", "x": ")" + long_path + R"("}})", relative},
  };
  for (const auto& c : cases) {
    auto result = parse_settings(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, EngineErrorKind::InvalidRequest) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }

  auto longest = parse_settings(R"({"acp_agents": [{"id": ")" + id32 + R"(", "title": "t", "command": "/x"}]})");
  EXPECT_TRUE(longest);
  auto longest_path = parse_settings(R"({"binaries": {"codex": ")" + path_4096 + R"("}})");
  ASSERT_TRUE(longest_path);
  EXPECT_EQ(longest_path->binaries.at("codex").size(), 4096u);
}

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = test::fresh_test_folder("settings"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path write(std::string_view text) {
    auto path = folder_ / settings_file_name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path folder_;
};

TEST_F(SettingsFile, AnyFailureLoadsAsEmptySettings) {
  EXPECT_EQ(load_settings(folder_ / "missing.json"), Settings{});
  EXPECT_EQ(read_settings_file(folder_).error().message, malformed);  // a folder in the file's place

  // One broken rule discards the valid parts too.
  auto broken = write(R"({"binaries": {"claude": "/usr/bin/claude", "codex": "codex.exe"}})");
  EXPECT_EQ(load_settings(broken), Settings{});

  auto good = write(R"({"binaries": {"codex": "/usr/bin/codex"}})");
  EXPECT_EQ(load_settings(good).binaries.at("codex"), "/usr/bin/codex");
}

TEST(ConfigFolder, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {
      {"/cfg", "/home/p", "/cfg/ai.orvesta.desktop"},
      {"", "/home/p", "/home/p/.config/ai.orvesta.desktop"},
      {"relative/cfg", "/home/p", "/home/p/.config/ai.orvesta.desktop"},
      {std::nullopt, "/home/p", "/home/p/.config/ai.orvesta.desktop"},
      {std::nullopt, "home/p", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto folder = config_folder(c.xdg, c.home);
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(*folder, *c.folder);
    } else {
      EXPECT_EQ(folder.error().kind, EngineErrorKind::Unavailable);
    }
  }
}

}  // namespace
}  // namespace orv
