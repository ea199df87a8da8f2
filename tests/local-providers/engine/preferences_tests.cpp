#include "local-providers/engine/preferences.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/local-providers/engine/test_folder.hpp"

namespace orv {
namespace {

std::string server_json(const Server& s) {
  return R"({"id": ")" + s.id + R"(", "title": ")" + s.title + R"(", "base": ")" + s.base + R"("})";
}

std::string servers_file(const std::vector<Server>& servers) {
  std::string text = R"({"servers": [)";
  for (std::size_t i = 0; i < servers.size(); ++i) text += (i ? ", " : "") + server_json(servers[i]);
  return text + "]}";
}

std::vector<std::string> ids(const std::vector<Server>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.id);
  return out;
}

Preferences load_text(std::string_view text) {
  auto parsed = parse_preferences(text);
  return parsed ? clean_preferences(std::move(*parsed)) : Preferences{};
}

TEST(LoadPreferences, KeepsTheValidServersInOrderAndAtMostSixteen) {
  std::vector<Server> servers;
  for (int i = 1; i <= 20; ++i) {
    auto n = std::to_string(i);
    servers.push_back({"custom:" + n, "Server " + n, "https://s" + n + ".example.com/v1"});
  }
  EXPECT_EQ(load_text(servers_file(servers)).servers,
            std::vector<Server>(servers.begin(), servers.begin() + 16));

  // Five invalid ones, each for another reason, do not count toward the 16.
  servers[1].base += "/";                               // not in normal form
  servers[4].base = "https://S5.example.com/v1";        // capitals in the host
  servers[8].id = "custom:09";                          // leading zero
  servers[12].title = "tab\\there";                     // control character in the title
  servers[19].base = "http://s20.example.com/v1";       // plain http off loopback
  auto loaded = load_text(servers_file(servers));
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    if (i != 2 && i != 5 && i != 9 && i != 13 && i != 20) expected.push_back("custom:" + std::to_string(i));
  }
  ASSERT_EQ(expected.size(), 15u);
  EXPECT_EQ(ids(loaded.servers), expected);
}

TEST(LoadPreferences, DropsInvalidProfilesAndModels) {
  auto loaded = load_text(R"({
    "profiles": [
      {"id": "codex@01", "base": "codex", "name": "Zero one"},
      {"id": "codex@0", "base": "codex", "name": "Zero"},
      {"id": "codex@7", "base": "codex", "name": "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {"id": "codex@8", "base": "codex", "name": "a\tb"},
      {"id": "claude@1", "base": "codex", "name": "Wrong base"},
      {"id": "codex@2", "base": "codex", "name": "  Work  "},
      ["byok:openai@1", "byok:openai", "Team"],
      {"id": "nosuch@3", "base": "nosuch", "name": "Kept"}
    ],
    "default_models": {"codex": "gpt-5.5", "claude": "son net", "acp:kimi": "-x", "any key": "m@1", "codex": "gpt-5.5-codex",
                       ")" + std::string(129, 'k') + R"(": "m1", ")" + std::string(128, 'k') + R"(": "m2"}
  })");
  ASSERT_EQ(loaded.profiles.size(), 3u);
  EXPECT_EQ(loaded.profiles[0], (Profile{"codex@2", "codex", "  Work  "}));  // trimmed only by the check
  EXPECT_EQ(loaded.profiles[1], (Profile{"byok:openai@1", "byok:openai", "Team"}));
  EXPECT_EQ(loaded.profiles[2].id, "nosuch@3");
  EXPECT_EQ(loaded.default_models,
            (std::map<std::string, std::string>{{"any key", "m@1"}, {"codex", "gpt-5.5-codex"}, {std::string(128, 'k'), "m2"}}));
}

TEST(LoadPreferences, AFormatFaultEmptiesEverything) {
  const char* texts[] = {
      R"({"servers": [], "servers": []})",
      R"({"servers": [], "theme": "dark"})",
      R"({"servers": [{"id": "custom:1", "title": "A", "base": "https://a.example", "base": "https://b.example"}]})",
      R"({"servers": [{"id": "custom:1", "title": "A"}]})",
      R"({"profiles": [["codex@1", "codex"]]})",
      R"({"default_models": {"codex": 5}})",
      R"({"servers": null})",
      R"({"servers": []} [])",
      R"([[], [], {}, []])",
  };
  for (const char* text : texts) EXPECT_FALSE(parse_preferences(text)) << text;

  auto positional = parse_preferences(R"([[["custom:1", "A", "https://a.example"]], [["codex@1", "codex", "W"]]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->servers, (std::vector<Server>{{"custom:1", "A", "https://a.example"}}));
  EXPECT_EQ(positional->profiles, (std::vector<Profile>{{"codex@1", "codex", "W"}}));
  EXPECT_TRUE(positional->default_models.empty());
}

TEST(PreferencesJson, IsByteExact) {
  EXPECT_EQ(preferences_json({}),
            "{\n"
            "  \"servers\": [],\n"
            "  \"profiles\": [],\n"
            "  \"default_models\": {}\n"
            "}");

  Preferences preferences;
  preferences.servers = {{"custom:1", "Home \"lab\"", "http://127.0.0.1:8000/v1"},
                         {"custom:2", "Work/AI", "https://ai.example.com"}};
  preferences.profiles = {{"codex@1", "codex", "Личный"}};
  preferences.default_models = {{"local:ollama", "llama3:8b"}, {"codex", "gpt-5.5"}};
  EXPECT_EQ(preferences_json(preferences),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"id\": \"custom:1\",\n"
            "      \"title\": \"Home \\\"lab\\\"\",\n"
            "      \"base\": \"http://127.0.0.1:8000/v1\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"custom:2\",\n"
            "      \"title\": \"Work/AI\",\n"
            "      \"base\": \"https://ai.example.com\"\n"
            "    }\n"
            "  ],\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"id\": \"codex@1\",\n"
            "      \"base\": \"codex\",\n"
            "      \"name\": \"Личный\"\n"
            "    }\n"
            "  ],\n"
            "  \"default_models\": {\n"
            "    \"codex\": \"gpt-5.5\",\n"
            "    \"local:ollama\": \"llama3:8b\"\n"
            "  }\n"
            "}");
}

class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::fresh_test_folder("preferences"); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static Preferences sample() {
    Preferences preferences;
    preferences.servers = {{"custom:3", "Lab", "http://localhost:9000/v1"}};
    preferences.profiles = {{"claude@1", "claude", "Work"}};
    preferences.default_models = {{"claude", "opus"}};
    return preferences;
  }

  std::filesystem::path root_;
};

TEST_F(PreferencesFile, SaveCreatesTheFolderAndReadsBack) {
  auto path = root_ / "a" / "b" / preferences_file_name;
  ASSERT_TRUE(save_preferences(sample(), path));
  EXPECT_EQ(contents(path), preferences_json(sample()));
  EXPECT_FALSE(std::filesystem::exists(root_ / "a" / "b" / "preferences.json.tmp"));
  EXPECT_EQ(load_preferences(path), sample());

  // A second save replaces the first.
  ASSERT_TRUE(save_preferences({}, path));
  EXPECT_EQ(load_preferences(path), Preferences{});
  EXPECT_EQ(load_preferences(root_ / "missing.json"), Preferences{});
}

TEST_F(PreferencesFile, FailedSaveLeavesTheOldFileAsItWas) {
  auto path = root_ / preferences_file_name;
  ASSERT_TRUE(save_preferences(sample(), path));
  const auto before = contents(path);

  Preferences changed;
  changed.default_models = {{"codex", "gpt-5.5"}};

  // The temporary file cannot be written: a folder stands in its place.
  std::filesystem::create_directory(root_ / "preferences.json.tmp");
  auto result = save_preferences(changed, path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(result.error().message, "the settings could not be saved");
  EXPECT_EQ(contents(path), before);
  std::filesystem::remove(root_ / "preferences.json.tmp");

  // The target is a folder: the rename fails and the folder stays.
  auto folder_target = root_ / "taken" / preferences_file_name;
  std::filesystem::create_directories(folder_target / "inside");
  EXPECT_FALSE(save_preferences(changed, folder_target));
  EXPECT_TRUE(std::filesystem::is_directory(folder_target / "inside"));

  // The folder cannot be made: a file stands where it must be.
  EXPECT_FALSE(save_preferences(changed, path / "sub" / preferences_file_name));
  EXPECT_EQ(contents(path), before);

  // A path without a folder.
  EXPECT_FALSE(save_preferences(changed, std::filesystem::path(preferences_file_name)));
}

TEST(DefaultModelFor, MatchesTheExactId) {
  SharedPreferences shared;
  shared.value.default_models = {{"codex", "gpt-5.5"}};
  EXPECT_EQ(default_model_for(shared, "codex"), "gpt-5.5");
  EXPECT_EQ(default_model_for(shared, "Codex"), std::nullopt);
  EXPECT_EQ(default_model_for(shared, "claude"), std::nullopt);
}

}  // namespace
}  // namespace orv
