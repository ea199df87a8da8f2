#include "local-providers/engine/key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store_memory.hpp"

namespace orv {
namespace {

using Operation = MemoryKeyStore::Operation;

TEST(CheckApiKey, TrimsAndAcceptsEightTo512VisibleCharacters) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"  sk-12345  ", "sk-12345"},
      {"\xC2\xA0\tsk-12345\xE2\x80\x83\n", "sk-12345"},
      {"!~{}[]()", "!~{}[]()"},
      {std::string(512, 'k'), std::string(512, 'k')},
      {std::string(513, 'k'), std::nullopt},
      {"sk-1234", std::nullopt},
      {"sk-12 345", std::nullopt},
      {"sk-12\t345", std::nullopt},
      {"sk-1234\xC3\xA9", std::nullopt},
      {"sk-1234\x7F", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = check_api_key(c.text);
    ASSERT_EQ(result.has_value(), c.key.has_value()) << c.text;
    if (result) {
      EXPECT_EQ(result->view(), *c.key);
    } else {
      EXPECT_EQ(result.error(),
                new_engine_error(EngineErrorKind::InvalidRequest, "the key must be 8 to 512 visible characters"));
    }
  }
}

TEST(MemoryKeyStore, SavesReadsAndDeletes) {
  MemoryKeyStore store;
  auto missing = store.key_store_read("byok:openai");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(store.key_store_delete("byok:openai"));

  ASSERT_TRUE(store.key_store_save("byok:openai", SecretString("first-key")));
  ASSERT_TRUE(store.key_store_save("byok:openai", SecretString("second-key")));
  auto read = store.key_store_read("byok:openai");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->view(), "second-key");
  EXPECT_EQ(store.size(), 1u);

  ASSERT_TRUE(store.key_store_delete("byok:openai"));
  EXPECT_FALSE(store.contains("byok:openai"));
}

TEST(MemoryKeyStore, FailsAsToldAndChangesNothing) {
  MemoryKeyStore store;
  ASSERT_TRUE(store.key_store_save("network:proxy", SecretString("http://proxy:1")));

  auto refused = new_engine_error(EngineErrorKind::Unavailable, "the key could not be saved");
  store.fail(Operation::Save, refused);
  EXPECT_EQ(store.key_store_save("network:proxy", SecretString("http://other:2")).error(), refused);
  EXPECT_EQ((*store.key_store_read("network:proxy"))->view(), "http://proxy:1");

  store.make_unavailable();
  auto unavailable = new_engine_error(EngineErrorKind::Unavailable, "the credential store is unavailable");
  EXPECT_EQ(store.key_store_save("a", SecretString("x")).error(), unavailable);
  EXPECT_EQ(store.key_store_read("network:proxy").error(), unavailable);
  EXPECT_EQ(store.key_store_delete("network:proxy").error(), unavailable);
  EXPECT_TRUE(store.contains("network:proxy"));

  store.heal();
  EXPECT_TRUE(store.key_store_delete("network:proxy"));
  EXPECT_EQ(store.size(), 0u);
}

TEST(ProviderApiKey, FollowsTheEntrysOriginAndKind) {
  Preferences preferences;
  preferences.servers = {{"custom:1", "Lab", "https://ai.example.com"}};
  preferences.profiles = {{"byok:openai@1", "byok:openai", "Team"}};
  auto list = build_provider_catalogue({}, preferences, "/cfg/ai.orvesta.desktop");
  auto entry = [&](std::string_view id) { return *std::ranges::find(list, id, &ProviderEntry::id); };

  MemoryKeyStore store;
  // Nothing saved: a server has no key, a key service needs one.
  auto server = provider_api_key(store, entry("custom:1"));
  ASSERT_TRUE(server);
  EXPECT_FALSE(*server);
  EXPECT_EQ(provider_api_key(store, entry("byok:openai")).error(),
            new_engine_error(EngineErrorKind::AuthRequired, "no OpenAI key is saved"));
  EXPECT_EQ(provider_api_key(store, entry("byok:openai@1")).error().message, "no OpenAI (Team) key is saved");

  ASSERT_TRUE(store.key_store_save("custom:1", SecretString("server-key")));
  ASSERT_TRUE(store.key_store_save("byok:openai", SecretString("openai-key")));
  EXPECT_EQ((*provider_api_key(store, entry("custom:1")))->view(), "server-key");
  EXPECT_EQ((*provider_api_key(store, entry("byok:openai")))->view(), "openai-key");

  // Agents and local servers never touch the store.
  auto reads = store.calls(Operation::Read);
  for (const char* id : {"codex", "local:ollama"}) {
    auto none = provider_api_key(store, entry(id));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(store.calls(Operation::Read), reads);

  // Errors of the store pass through unchanged.
  auto broken = new_engine_error(EngineErrorKind::Unavailable, "the key could not be read");
  store.fail(Operation::Read, broken);
  EXPECT_EQ(provider_api_key(store, entry("custom:1")).error(), broken);
  EXPECT_EQ(provider_api_key(store, entry("byok:openai")).error(), broken);
}

}  // namespace
}  // namespace orv
