// The provider commands through the real command handler: arguments, gate,
// body and answer, on an engine with a data folder and a store in memory.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/dispatch.hpp"
#include "local-providers/core/json.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/preferences.hpp"
#include "orv/app_settings.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/local-providers/engine/provider_fixture.hpp"

namespace orv::commands {
namespace {

struct Answer {
  bool ok = false;
  std::string json;
};

class ProviderCommands : public ::testing::Test {
 protected:
  test::ProviderFixture fixture{"commands"};
  std::shared_ptr<shell::ShellState> state = [this] {
    auto made = std::make_shared<shell::ShellState>();
    made->engine = fixture.engine;
    return made;
  }();
  // The argument tree of the last call, as the handler left it.
  json::Value last_args;

  Answer call(std::string name, std::string_view args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    webview::CommandCall c;
    c.name = std::move(name);
    c.args = *json::parse_strict(args);
    c.caller = webview::Caller{.window_label = "main", .webview_label = "main",
                               .url = "https://" + std::string(app_build::kChatHost) + "/c/1", .document = 1};
    c.resolver = webview::Resolver([promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
    auto handler = make_invoke_handler(fixture.runtime, [this] { return state; });
    auto future = promise->get_future();
    EXPECT_TRUE(handler(c));
    return future.get();
  }
};

TEST_F(ProviderCommands, ListShowsEveryProviderInCatalogueOrder) {
  auto a = call("list_local_providers", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  auto list = json::parse_strict(a.json);
  ASSERT_TRUE(list && list->as_array());
  ASSERT_EQ(list->as_array()->size(), 15u);
  EXPECT_EQ(json::write_compact((*list->as_array())[0]),
            R"({"id":"antigravity","title":"Antigravity","kind":"subscription","health":{"state":"not_installed"},)"
            R"("models":[],"default_model":null,"origin":"built_in","profiles":false,"account":null})");
}

TEST_F(ProviderCommands, KeysSignalAndAnswerNull) {
  auto saved = call("save_byok_key", R"({"providerId":"byok:openai","key":" sk-test-12345678 "})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  EXPECT_EQ(fixture.changes(), 1u);
  EXPECT_EQ((*fixture.store->key_store_read("byok:openai"))->view(), "sk-test-12345678");
  auto refused = call("save_byok_key", R"({"providerId":"local:ollama","key":"sk-test-12345678"})");
  EXPECT_EQ(refused.json, R"({"kind":"invalid_request","message":"this provider takes no API key"})");
  auto deleted = call("delete_byok_key", R"({"providerId":"byok:openai"})");
  EXPECT_EQ(deleted.json, "null");
  EXPECT_FALSE(fixture.store->contains("byok:openai"));
  EXPECT_EQ(fixture.changes(), 2u);
}

TEST_F(ProviderCommands, ServersProfilesAndDefaults) {
  test::LoopbackServer server;
  server.respond(test::Script::response(200, R"({"data":[{"id":"qwen3"}]})"));
  auto added = call("add_custom_server",
                    R"({"title":"Home box","baseUrl":")" + server.base_url() + R"(/v1/","key":"server-key-1"})");
  ASSERT_TRUE(added.ok) << added.json;
  EXPECT_EQ(added.json, R"({"id":"custom:1","title":"Home box","kind":"local_model","health":{"state":"ready","version":null},)"
                        R"("models":["qwen3"],"default_model":null,"origin":"server","profiles":false,"account":null})");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer server-key-1");

  auto profile = call("add_account_profile", R"({"providerId":"codex","name":" Work "})");
  ASSERT_TRUE(profile.ok) << profile.json;
  EXPECT_NE(profile.json.find(R"x("id":"codex@1","title":"Codex (Work)")x"), std::string::npos) << profile.json;
  EXPECT_NE(profile.json.find(R"("origin":"profile","profiles":false)"), std::string::npos) << profile.json;

  EXPECT_EQ(call("save_default_model", R"({"providerId":"codex@1","model":"gpt-5.5"})").json, "null");
  auto probed = call("probe_provider", R"({"providerId":"custom:1"})");
  EXPECT_NE(probed.json.find(R"("models":["qwen3"])"), std::string::npos) << probed.json;
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"codex@1"})").json, "null");
  EXPECT_EQ(call("remove_added_provider", R"({"providerId":"codex"})").json,
            R"({"kind":"invalid_request","message":"a built-in provider cannot be removed"})");
  EXPECT_EQ(fixture.changes(), 4u);
  auto saved = load_preferences(fixture.data_folder / preferences_file_name);
  EXPECT_EQ(saved.servers.size(), 1u);
  EXPECT_TRUE(saved.profiles.empty());
}

TEST_F(ProviderCommands, Proxy) {
  EXPECT_EQ(call("proxy_setting", "{}").json, R"({"mode":"system"})");
  auto saved = call("save_proxy_setting", R"({"url":"socks5://me:pw@proxy.example.org:1080"})");
  EXPECT_EQ(saved.json, R"({"mode":"custom","url":"socks5://proxy.example.org:1080"})");
  EXPECT_EQ(call("proxy_setting", "{}").json, saved.json);
  EXPECT_EQ(call("save_proxy_setting", R"({"url":null})").json, R"({"mode":"system"})");
  EXPECT_EQ(call("save_proxy_setting", "{}").json, R"({"mode":"system"})");
  EXPECT_EQ(fixture.changes(), 0u);
}

}  // namespace
}  // namespace orv::commands
