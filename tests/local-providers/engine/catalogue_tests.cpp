#include "local-providers/engine/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv/engine_build_settings.hpp"

namespace orv {
namespace {

const std::filesystem::path data_folder = "/home/p/.config/ai.orvesta.desktop";

std::vector<std::string> ids_of(const std::vector<ProviderEntry>& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) ids.push_back(entry.id);
  return ids;
}

std::string https(std::string_view host, std::string_view path) { return "https://" + std::string(host) + std::string(path); }

TEST(Catalogue, EmptyConfigurationGivesTheFifteenBuiltIns) {
  auto list = build_provider_catalogue({}, {}, data_folder);
  EXPECT_EQ(list, built_in_providers());

  struct Expected {
    std::string id;
    std::string title;
    ProviderKind kind;
    std::size_t launch;  // index of the ProviderLaunch alternative
    std::optional<std::string> command;
    std::vector<std::string> homes;
    std::optional<std::string> base;
  };
  const Expected expected[] = {
      {"antigravity", "Antigravity", ProviderKind::Subscription, 0, "agy", {}, {}},
      {"codex", "Codex", ProviderKind::Subscription, 1, "codex", {".codex"}, {}},
      {"claude", "Claude Code", ProviderKind::Subscription, 2, "claude", {".claude", ".claude.json"}, {}},
      {"acp:gemini", "Gemini CLI", ProviderKind::Acp, 3, "gemini", {".gemini"}, {}},
      {"acp:opencode", "OpenCode", ProviderKind::Acp, 3, "opencode", {".config/opencode", ".local/share/opencode"}, {}},
      {"acp:kiro", "Kiro", ProviderKind::Acp, 3, "kiro-cli", {".kiro", "Library/Application Support/kiro-cli"}, {}},
      {"acp:kimi", "Kimi Code", ProviderKind::Acp, 3, "kimi", {".kimi"}, {}},
      {"byok:openrouter", "OpenRouter", ProviderKind::ApiKey, 4, {}, {}, https(build::openrouter_api_host, "/api/v1")},
      {"byok:openai", "OpenAI", ProviderKind::ApiKey, 4, {}, {}, https(build::openai_api_host, "/v1")},
      {"byok:anthropic", "Anthropic", ProviderKind::ApiKey, 4, {}, {}, https(build::anthropic_api_host, "/v1")},
      {"byok:google", "Google AI", ProviderKind::ApiKey, 4, {}, {}, https(build::google_ai_api_host, "/v1beta/openai")},
      {"byok:moonshot", "Moonshot", ProviderKind::ApiKey, 4, {}, {}, https(build::moonshot_api_host, "/v1")},
      {"local:ollama", "Ollama", ProviderKind::LocalModel, 4, {}, {}, "http://127.0.0.1:11434/v1"},
      {"local:lmstudio", "LM Studio", ProviderKind::LocalModel, 4, {}, {}, "http://127.0.0.1:1234/v1"},
      {"local:mlx", "MLX", ProviderKind::LocalModel, 4, {}, {}, "http://127.0.0.1:8080/v1"},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    const auto& want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(entry.id, want.id);
    EXPECT_EQ(entry.title, want.title);
    EXPECT_EQ(entry.kind, want.kind);
    EXPECT_EQ(entry.origin, ProviderOrigin::BuiltIn);
    EXPECT_EQ(entry.launch.index(), want.launch);
    EXPECT_EQ(entry.command.has_value(), want.command.has_value());
    if (entry.command && want.command) {
      EXPECT_EQ(entry.command->string(), *want.command);
    }
    EXPECT_EQ(entry.homes, want.homes);
    EXPECT_FALSE(entry.home_override);
    if (const auto* endpoint = entry.endpoint()) {
      EXPECT_EQ(endpoint->base, want.base);
      EXPECT_EQ(endpoint->needs_key, want.kind == ProviderKind::ApiKey);
    }
    EXPECT_EQ(entry.balance_path.has_value(), want.id == "byok:moonshot");
    EXPECT_EQ(entry.minimum_version.has_value(), want.id == "antigravity");
  }
  EXPECT_EQ(list[0].minimum_version, (ProgramVersion{1, 5, 1}));
  EXPECT_EQ(list[1].home_variable, "CODEX_HOME");
  EXPECT_EQ(list[1].models, (std::vector<std::string>{"gpt-5.5", "gpt-5.5-codex"}));
  EXPECT_EQ(list[2].home_variable, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(list[2].login_command, "claude auth login");
  EXPECT_EQ(list[2].models, (std::vector<std::string>{"sonnet", "opus", "haiku"}));
  EXPECT_EQ(std::get<LaunchAcp>(list[5].launch).args,
            (std::vector<std::string>{"acp", "--agent-engine=v3", "--auth-method=cli"}));
  EXPECT_EQ(std::get<LaunchAcp>(list[3].launch).args, (std::vector<std::string>{"--acp"}));
  EXPECT_EQ(list[6].home_variable, "KIMI_SHARE_DIR");
  EXPECT_EQ(list[6].login_command, "kimi login");
  EXPECT_EQ(list[11].balance_path, "users/me/balance");
}

TEST(Catalogue, SettingsReplaceCommandsAndLocalBases) {
  Settings settings;
  settings.acp_agents = {{"mine", "Mine", "/opt/mine", {"serve", "--acp"}}, {"mine", "Twin", "/opt/twin", {}}};
  settings.binaries = {{"codex", "/opt/codex"}, {"local:ollama", "/opt/ollama"}, {"acp:custom:mine", "/opt/mine2"}};
  settings.local_endpoints = {{"local:lmstudio", "http://localhost:4321/v1"}, {"byok:openai", "http://127.0.0.1:1/v1"}};
  auto list = build_provider_catalogue(settings, {}, data_folder);

  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[1].command, std::filesystem::path("/opt/codex"));
  EXPECT_FALSE(list[12].command);  // endpoints have no command to replace
  EXPECT_EQ(std::get<LaunchEndpoint>(list[13].launch).base, "http://localhost:4321/v1");
  EXPECT_EQ(std::get<LaunchEndpoint>(list[8].launch).base, https(build::openai_api_host, "/v1"));  // key services are never redirected

  // Declared agents follow the built-ins; both entries of a doubled id stay.
  EXPECT_EQ(list[15].id, "acp:custom:mine");
  EXPECT_EQ(list[15].title, "Mine");
  EXPECT_EQ(list[15].kind, ProviderKind::Acp);
  EXPECT_EQ(list[15].origin, ProviderOrigin::BuiltIn);
  EXPECT_EQ(std::get<LaunchAcp>(list[15].launch).args, (std::vector<std::string>{"serve", "--acp"}));
  EXPECT_EQ(list[15].command, std::filesystem::path("/opt/mine2"));
  EXPECT_EQ(list[16].id, "acp:custom:mine");
  EXPECT_EQ(list[16].command, std::filesystem::path("/opt/mine2"));
}

TEST(Catalogue, ServersAndProfiles) {
  Settings settings;
  settings.acp_agents = {{"mine", "Mine", "/opt/mine", {}}};
  Preferences preferences;
  preferences.servers = {{"custom:1", "Local", "http://localhost:8000/v1"},
                         {"custom:2", "Loop", "http://127.0.0.1:8000/v1"},
                         {"custom:3", "Remote", "https://ai.example.com/v1"}};
  preferences.profiles = {
      {"codex@2", "codex", "Work"},          {"byok:openai@1", "byok:openai", "Team"},
      {"antigravity@1", "antigravity", "x"}, {"acp:gemini@1", "acp:gemini", "x"},
      {"acp:custom:mine@1", "acp:custom:mine", "x"}, {"custom:1@1", "custom:1", "x"},
      {"codex@2@1", "codex@2", "x"},         {"codex@1", "codex", "Home"},
  };
  auto list = build_provider_catalogue(settings, preferences, data_folder);

  auto tail = std::vector<ProviderEntry>(list.begin() + 16, list.end());
  EXPECT_EQ(ids_of(tail), (std::vector<std::string>{"custom:1", "custom:2", "custom:3", "codex@2", "byok:openai@1",
                                                    "codex@1"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tail[i].kind, ProviderKind::LocalModel);
    EXPECT_FALSE(std::get<LaunchEndpoint>(tail[i].launch).needs_key);
  }
  EXPECT_EQ(tail[2].kind, ProviderKind::ApiKey);
  EXPECT_TRUE(std::get<LaunchEndpoint>(tail[2].launch).needs_key);
  EXPECT_EQ(std::get<LaunchEndpoint>(tail[2].launch).base, "https://ai.example.com/v1");
  EXPECT_EQ(tail[2].origin, ProviderOrigin::Server);
  EXPECT_EQ(tail[2].title, "Remote");

  const auto& codex = list[1];
  const auto& work = tail[3];
  EXPECT_EQ(work.title, "Codex (Work)");
  EXPECT_EQ(work.origin, ProviderOrigin::Profile);
  EXPECT_TRUE(work.homes.empty());
  EXPECT_EQ(work.home_override, std::filesystem::path("/home/p/.config/ai.orvesta.desktop-profiles/codex-2"));
  EXPECT_EQ(work.launch, codex.launch);
  EXPECT_EQ(work.command, codex.command);
  EXPECT_EQ(work.models, codex.models);
  EXPECT_EQ(work.home_variable, codex.home_variable);
  EXPECT_EQ(work.kind, codex.kind);

  const auto& team = tail[4];
  EXPECT_EQ(team.title, "OpenAI (Team)");
  EXPECT_FALSE(team.home_override);
  EXPECT_EQ(team.kind, ProviderKind::ApiKey);
  EXPECT_EQ(team.launch, list[8].launch);
}

TEST(Catalogue, ProfileFolders) {
  EXPECT_EQ(profiles_folder("/home/p/.config/ai.orvesta.desktop"), "/home/p/.config/ai.orvesta.desktop-profiles");
  EXPECT_EQ(profiles_folder("/home/p/.config/ai.orvesta.desktop/"), "/home/p/.config/ai.orvesta.desktop-profiles");
  EXPECT_EQ(profile_folder_name("codex@2"), "codex-2");
  EXPECT_EQ(profile_folder_name("byok:openai@12"), "byok-openai-12");
}

TEST(Catalogue, LookupsWorkOnTheSnapshot) {
  ProviderCatalogue catalogue;
  EXPECT_TRUE(catalogue.snapshot()->empty());
  Preferences preferences;
  preferences.servers = {{"custom:1", "Local", "http://localhost:8000/v1"}};
  preferences.profiles = {{"byok:openai@1", "byok:openai", "Team"}};
  rebuild_provider_catalogue(catalogue, {}, preferences, data_folder);

  auto found = find_provider(catalogue, "codex");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Codex");
  auto other_case = find_provider(catalogue, "Codex");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), new_engine_error(EngineErrorKind::InvalidRequest, "unknown provider"));

  for (const char* id : {"byok:openai", "custom:1", "byok:openai@1"}) EXPECT_TRUE(api_key_provider(catalogue, id)) << id;
  for (const char* id : {"codex", "local:ollama", "acp:kimi"}) {
    auto refused = api_key_provider(catalogue, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message, "this provider takes no API key");
  }
  EXPECT_EQ(api_key_provider(catalogue, "nosuch").error().message, "unknown provider");

  // A snapshot taken before a rebuild keeps the list it had.
  auto before = catalogue.snapshot();
  rebuild_provider_catalogue(catalogue, {}, {}, data_folder);
  EXPECT_EQ(before->size(), 17u);
  EXPECT_EQ(catalogue.snapshot()->size(), 15u);
  EXPECT_FALSE(find_provider(catalogue, "custom:1"));
}

TEST(Catalogue, ReadersAndRebuildsRunTogether) {
  ProviderCatalogue catalogue;
  rebuild_provider_catalogue(catalogue, {}, {}, data_folder);
  Preferences with_server;
  with_server.servers = {{"custom:1", "Local", "http://localhost:8000/v1"}};

  std::atomic<bool> done = false;
  std::atomic<int> reading = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!done.load()) {
        if (!std::exchange(counted, true)) ++reading;
        auto list = catalogue.snapshot();
        ASSERT_TRUE(list->size() == 15u || list->size() == 16u);
        ASSERT_TRUE(find_provider(catalogue, "codex"));
      }
    });
  }
  // The rebuilds start once every reader is reading, so that they overlap.
  while (reading.load() < 4) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) rebuild_provider_catalogue(catalogue, {}, i % 2 ? with_server : Preferences{}, data_folder);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(catalogue.snapshot()->size(), 16u);
}

}  // namespace
}  // namespace orv
