// The page's edits of servers, profiles, default models, keys and the proxy,
// on a real data folder with the credential store in memory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/provider_edits.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"

namespace orv {
namespace {

using test::ProviderFixture;

std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error().message; }

Preferences saved(const ProviderFixture& f) { return load_preferences(f.data_folder / preferences_file_name); }
Preferences held(const ProviderFixture& f) {
  std::lock_guard lock(f.engine.preferences->mutex);
  return f.engine.preferences->value;
}
bool in_catalogue(const ProviderFixture& f, std::string_view id) { return find_provider(*f.engine.catalogue, id).has_value(); }

std::optional<std::string> no_key() { return std::nullopt; }

TEST(AddCustomServer, IdsLimitAndReuse) {
  ProviderFixture f("servers");
  for (int i = 1; i <= 16; ++i) {
    auto key = no_key();
    auto id = add_custom_server(f.engine, "Server " + std::to_string(i), "https://models.example.org/v1", key);
    ASSERT_TRUE(id) << error_of(id);
    EXPECT_EQ(*id, "custom:" + std::to_string(i));
  }
  EXPECT_EQ(f.changes(), 16u);
  auto key = no_key();
  EXPECT_EQ(error_of(add_custom_server(f.engine, "One more", "https://models.example.org/v1", key)),
            "at most 16 servers can be added");
  EXPECT_EQ(f.changes(), 16u);
  EXPECT_EQ(saved(f).servers.size(), 16u);

  ASSERT_TRUE(remove_added_provider(f.engine, "custom:1"));
  EXPECT_FALSE(in_catalogue(f, "custom:1"));
  // A key left under the id by an earlier server does not reach the new one.
  ASSERT_TRUE(f.store->key_store_save("custom:1", SecretString("stale-key-123")));
  auto again = add_custom_server(f.engine, "Again", "https://other.example.org/v1/", key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "custom:1");
  EXPECT_FALSE(f.store->contains("custom:1"));
  // Appended at the end, in normal form; file, memory and catalogue agree.
  EXPECT_EQ(saved(f).servers.back(), (Server{"custom:1", "Again", "https://other.example.org/v1"}));
  EXPECT_EQ(saved(f), held(f));
  EXPECT_EQ(f.engine.catalogue->snapshot()->back().id, "custom:1");
}

TEST(AddCustomServer, ArgumentRules) {
  ProviderFixture f("server-rules");
  struct Case {
    std::string title;
    std::string base;
    std::optional<std::string> key;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(49, 'a'), "https://a.example.org", std::nullopt, "a name takes 1 to 48 characters"},
      {"tab\there", "https://a.example.org", std::nullopt, "a name takes 1 to 48 characters"},
      {"  " + std::string(48, 'b') + "  ", "https://a.example.org", std::nullopt, ""},
      {"Plain http", "http://models.example.org", std::nullopt, "not empty"},
      {"Short key", "https://a.example.org", "1234567", "the key must be 8 to 512 visible characters"},
      {"Blank key", "https://a.example.org", "   ", ""},
      {"Key", "https://a.example.org", "  sk-12345678  ", ""},
  };
  for (const auto& c : cases) {
    auto key = c.key;
    auto id = add_custom_server(f.engine, c.title, c.base, key);
    if (c.error.empty()) {
      EXPECT_TRUE(id) << c.title << ": " << error_of(id);
    } else if (c.error == "not empty") {
      EXPECT_FALSE(id) << c.title;
    } else {
      EXPECT_EQ(error_of(id), c.error) << c.title;
    }
    if (key) {
      EXPECT_TRUE(key->empty()) << "the key text is wiped on every path";
    }
  }
  auto servers = saved(f).servers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].title, std::string(48, 'b'));
  EXPECT_FALSE(f.store->contains(servers[1].id));
  auto stored = f.store->key_store_read(servers[2].id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), "sk-12345678");
}

TEST(AddAccountProfile, IdsFoldersAndRefusals) {
  ProviderFixture f("profiles");
  auto codex = add_account_profile(f.engine, "codex", "Work");
  auto claude = add_account_profile(f.engine, "claude", "Home");
  auto codex2 = add_account_profile(f.engine, "codex", "Other");
  auto openai = add_account_profile(f.engine, "byok:openai", "Team");
  ASSERT_TRUE(codex && claude && codex2 && openai);
  EXPECT_EQ(*codex, "codex@1");
  EXPECT_EQ(*claude, "claude@1");
  EXPECT_EQ(*codex2, "codex@2");
  EXPECT_EQ(*openai, "byok:openai@1");

  const auto root = profiles_folder(f.data_folder);
  struct stat info {};
  ASSERT_EQ(::stat((root / "codex-1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(root / "byok-openai-1")) << "an API-key profile has no folder";
  auto entry = find_provider(*f.engine.catalogue, "codex@1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->title, "Codex (Work)");
  EXPECT_EQ(entry->home_override, root / "codex-1");

  EXPECT_EQ(error_of(add_account_profile(f.engine, "local:ollama", "x")), "this provider takes no profiles");
  EXPECT_EQ(error_of(add_account_profile(f.engine, "codex@1", "x")), "this provider takes no profiles");
  EXPECT_EQ(error_of(add_account_profile(f.engine, "nope", "x")), "unknown provider");
  EXPECT_EQ(error_of(add_account_profile(f.engine, "codex", "")), "a name takes 1 to 48 characters");

  // Sixteen over all providers.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(add_account_profile(f.engine, "acp:kimi", "K" + std::to_string(i)));
  EXPECT_EQ(error_of(add_account_profile(f.engine, "claude", "17th")), "at most 16 profiles can be added");
  EXPECT_EQ(saved(f).profiles.size(), 16u);
}

TEST(AddAccountProfile, AFolderLeftUnderAReusedIdIsEmptied) {
  ProviderFixture f("profile-reuse");
  const auto folder = profiles_folder(f.data_folder) / "codex-1";
  std::filesystem::create_directories(folder / "sessions");
  std::ofstream(folder / "auth.json") << R"({"tokens":"of the old account"})";
  ASSERT_TRUE(add_account_profile(f.engine, "codex", "New"));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(RemoveAddedProvider, ProfilesServersAndBuiltIns) {
  ProviderFixture f("remove");
  ASSERT_TRUE(f.store->key_store_save("codex", SecretString("never-deleted")));
  EXPECT_EQ(error_of(remove_added_provider(f.engine, "codex")), "a built-in provider cannot be removed");
  EXPECT_TRUE(f.store->contains("codex"));

  ASSERT_TRUE(add_account_profile(f.engine, "codex", "Work"));
  ASSERT_TRUE(save_default_model(f.engine, "codex@1", std::string("gpt-5.5")));
  ASSERT_TRUE(f.store->key_store_save("codex@1", SecretString("profile-key")));
  const auto folder = profiles_folder(f.data_folder) / "codex-1";
  std::ofstream(folder / "auth.json") << "{}";
  const auto before = f.changes();
  ASSERT_TRUE(remove_added_provider(f.engine, "codex@1"));
  EXPECT_EQ(f.changes(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(f.store->contains("codex@1"));
  EXPECT_FALSE(saved(f).default_models.contains("codex@1"));
  EXPECT_FALSE(in_catalogue(f, "codex@1"));
  EXPECT_EQ(error_of(remove_added_provider(f.engine, "codex@1")), "unknown provider");
}

TEST(RemoveAddedProvider, TwoRemovalsAtOnce) {
  ProviderFixture f("remove-race");
  auto key = no_key();
  ASSERT_TRUE(add_custom_server(f.engine, "S", "https://a.example.org", key));
  std::vector<std::string> results(2);
  {
    std::jthread a([&] { results[0] = error_of(remove_added_provider(f.engine, "custom:1")); });
    std::jthread b([&] { results[1] = error_of(remove_added_provider(f.engine, "custom:1")); });
  }
  std::sort(results.begin(), results.end());
  // The second finds nothing, under the lock or already in the catalogue.
  EXPECT_EQ(results[0], "<success>");
  EXPECT_TRUE(results[1] == "no such server or profile" || results[1] == "unknown provider") << results[1];
}

// Removal and a new profile under the reused id never lose the new folder.
TEST(RemoveAddedProvider, ARemovalNeverTakesTheFolderOfTheNextProfile) {
  ProviderFixture f("remove-reuse");
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(add_account_profile(f.engine, "codex", "A"));
    std::optional<Result<std::string>> added;
    {
      std::jthread remover([&] { (void)remove_added_provider(f.engine, "codex@1"); });
      std::jthread adder([&] { added = add_account_profile(f.engine, "codex", "B"); });
    }
    ASSERT_TRUE(added && *added);
    // Whichever id the new profile got, its folder exists while it is saved.
    for (const auto& profile : held(f).profiles) {
      EXPECT_TRUE(std::filesystem::is_directory(profiles_folder(f.data_folder) / profile_folder_name(profile.id)))
          << profile.id << " round " << round;
    }
    for (const auto& profile : held(f).profiles) ASSERT_TRUE(remove_added_provider(f.engine, profile.id));
  }
}

TEST(SaveDefaultModel, SetClearAndRefuse) {
  ProviderFixture f("default-model");
  ASSERT_TRUE(save_default_model(f.engine, "codex", std::string("gpt-5.5")));
  EXPECT_EQ(default_model_for(*f.engine.preferences, "codex"), "gpt-5.5");
  EXPECT_EQ(saved(f).default_models.at("codex"), "gpt-5.5");
  ASSERT_TRUE(save_default_model(f.engine, "codex", std::string("default")));
  EXPECT_FALSE(default_model_for(*f.engine.preferences, "codex"));
  const auto before = f.changes();
  ASSERT_TRUE(save_default_model(f.engine, "codex", std::nullopt));
  EXPECT_EQ(f.changes(), before + 1) << "clearing what was never saved still signals";
  EXPECT_EQ(error_of(save_default_model(f.engine, "codex", std::string("gpt 5"))),
            "the model id is not a plain model name");
  EXPECT_EQ(error_of(save_default_model(f.engine, "nope", std::string("m"))), "unknown provider");
}

TEST(PreferencesEdit, AnUnsavedFileChangesNothing) {
  ProviderFixture f("unsaved");
  ASSERT_TRUE(save_default_model(f.engine, "codex", std::string("gpt-5.5")));
  // The data folder is replaced by a file: nothing can be written into it.
  std::filesystem::remove_all(f.data_folder);
  std::ofstream(f.data_folder) << "not a folder";
  const auto before = f.changes();
  const auto catalogue = f.engine.catalogue->snapshot();
  auto key = no_key();
  EXPECT_EQ(error_of(add_custom_server(f.engine, "S", "https://a.example.org", key)), "the settings could not be saved");
  EXPECT_EQ(error_of(save_default_model(f.engine, "codex", std::nullopt)), "the settings could not be saved");
  EXPECT_EQ(held(f).default_models.at("codex"), "gpt-5.5");
  EXPECT_TRUE(held(f).servers.empty());
  EXPECT_EQ(f.engine.catalogue->snapshot(), catalogue);
  EXPECT_EQ(f.changes(), before);
}

TEST(ApiKeys, SaveAndDelete) {
  ProviderFixture f("keys");
  std::string key = "  sk-live-12345678  ";
  ASSERT_TRUE(save_byok_key(f.engine, "byok:openai", key));
  EXPECT_TRUE(key.empty());
  EXPECT_EQ((*f.store->key_store_read("byok:openai"))->view(), "sk-live-12345678");
  EXPECT_EQ(f.changes(), 1u);

  std::string refused = "sk-live-12345678";
  EXPECT_EQ(error_of(save_byok_key(f.engine, "local:ollama", refused)), "this provider takes no API key");
  EXPECT_TRUE(refused.empty()) << "wiped on the refused path too";
  std::string short_key = "short";
  EXPECT_EQ(error_of(save_byok_key(f.engine, "byok:openai", short_key)), "the key must be 8 to 512 visible characters");
  EXPECT_TRUE(short_key.empty());
  EXPECT_FALSE(f.store->contains("local:ollama"));
  EXPECT_EQ(f.changes(), 1u);

  ASSERT_TRUE(delete_byok_key(f.engine, "byok:openai"));
  EXPECT_FALSE(f.store->contains("byok:openai"));
  EXPECT_EQ(f.changes(), 2u);
  EXPECT_EQ(error_of(delete_byok_key(f.engine, "codex")), "this provider takes no API key");

  f.store->make_unavailable();
  std::string later = "sk-live-12345678";
  EXPECT_EQ(error_of(save_byok_key(f.engine, "byok:openai", later)), "the credential store is unavailable");
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(f.changes(), 2u);
}

TEST(ProxySetting, SaveReadAndClear) {
  ProviderFixture f("proxy");
  EXPECT_EQ(*proxy_setting(f.engine), R"({"mode":"system"})");
  std::optional<std::string> url = "  http://user:secret@proxy.example.org:3128  ";
  auto custom = save_proxy_setting(f.engine, url);
  ASSERT_TRUE(custom) << error_of(custom);
  EXPECT_EQ(*custom, R"({"mode":"custom","url":"http://proxy.example.org:3128"})");
  EXPECT_TRUE(url->empty());
  EXPECT_EQ(*proxy_setting(f.engine), *custom);
  EXPECT_EQ((*f.store->key_store_read(proxy_account))->view(), "http://user:secret@proxy.example.org:3128");
  EXPECT_EQ(f.changes(), 0u) << "the proxy does not signal";

  std::optional<std::string> bad = "ftp://proxy.example.org:21";
  EXPECT_FALSE(save_proxy_setting(f.engine, bad));
  EXPECT_TRUE(bad->empty());
  EXPECT_EQ(*proxy_setting(f.engine), *custom) << "a refused proxy changes nothing";

  for (std::optional<std::string> clear : {std::optional<std::string>(""), std::optional<std::string>("   "),
                                           std::optional<std::string>()}) {
    ASSERT_TRUE(f.store->key_store_save(proxy_account, SecretString("http://proxy.example.org:3128")));
    EXPECT_EQ(*save_proxy_setting(f.engine, clear), R"({"mode":"system"})");
    EXPECT_FALSE(f.store->contains(proxy_account));
    EXPECT_EQ(*proxy_setting(f.engine), R"({"mode":"system"})");
  }

  // The store refuses: the setting in memory stays.
  std::optional<std::string> next = "socks5h://proxy.example.org:1080";
  f.store->make_unavailable();
  EXPECT_EQ(error_of(save_proxy_setting(f.engine, next)), "the credential store is unavailable");
  EXPECT_EQ(*proxy_setting(f.engine), R"({"mode":"system"})");
}

}  // namespace
}  // namespace orv
