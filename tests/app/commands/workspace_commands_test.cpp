// The page's folder commands through the real handler: arguments, the gate,
// then the bodies, with a scripted picker and dialog.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "app/commands/dispatch.hpp"
#include "local-providers/workspace/paths.hpp"
#include "orv/app_settings.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"

namespace orv::commands {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << (a.ok ? "ok " : "error ") << a.json; }

class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/orv-ws-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base = *canonical_path(templ);
    fs::create_directories(base / "home");
    fs::create_directories(base / "proj");
    ::setenv("HOME", (base / "home").c_str(), 1);
    state->dialogs = fake;
    state->folder_picker = fake;
  }
  void TearDown() override {
    runtime.shutdown();
    fs::remove_all(base);
  }

  Answer call(std::string name, std::string_view args, std::string url = "https://" + std::string(app_build::kChatHost) + "/") {
    auto promise = std::make_shared<std::promise<Answer>>();
    webview::CommandCall c;
    c.name = std::move(name);
    c.args = *json::parse_strict(args);
    c.caller = webview::Caller{.window_label = "main", .webview_label = "main", .url = std::move(url), .document = 1};
    c.resolver = webview::Resolver([promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
    c.channel = [this](std::uint64_t id) {
      return webview::Channel(id, [this](std::string json) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(json));
        return true;
      });
    };
    auto handler = make_invoke_handler(runtime, [this] { return state; });
    auto future = promise->get_future();
    EXPECT_TRUE(handler(c));
    return future.get();
  }

  fs::path base;
  rt::Runtime runtime;
  std::shared_ptr<dialogs::ScriptedDialogs> fake = std::make_shared<dialogs::ScriptedDialogs>();
  std::shared_ptr<shell::ShellState> state = std::make_shared<shell::ShellState>();
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(WorkspaceCommands, TheGateComesFirst) {
  const Answer refused{false, R"({"kind":"invalid_request","message":"this page may not use the desktop app"})"};
  EXPECT_EQ(call("workspace_open", "{}", "https://example.org/"), refused);
  EXPECT_EQ(call("workspace_agent_grant", R"({"id":1,"mode":"ask","events":{"__orvesta_channel__":3}})", "https://example.org/"),
            refused);
  EXPECT_TRUE(fake->shown_pickers().empty());
  EXPECT_TRUE(fake->shown_dialogs().empty());
  state->update_required->store(true);
  EXPECT_EQ(call("workspace_close", R"({"id":1})"), (Answer{false, R"({"kind":"unavailable","message":"app update required"})"}));
}

TEST_F(WorkspaceCommands, OpenGrantRevokeClose) {
  fake->script_folder(base / "proj");
  EXPECT_EQ(call("workspace_open", "{}"), (Answer{true, R"({"id":1,"name":"proj","folder":")" + (base / "proj").string() + "\"}"}));
  EXPECT_EQ(call("workspace_agent_grant", R"({"id":1,"mode":"write","events":{"__orvesta_channel__":3}})"),
            (Answer{false, R"({"kind":"invalid_request","message":"invalid args `mode` for command `workspace_agent_grant`"})"}));
  EXPECT_EQ(call("workspace_agent_grant", R"({"id":1,"events":{"__orvesta_channel__":3}})"),
            (Answer{false, "\"invalid args `mode` for command `workspace_agent_grant`\""}));
  EXPECT_TRUE(fake->shown_dialogs().empty());
  fake->script_answer("Разрешить");
  const std::string granted = R"({"grants":[{"workspace":1,"name":"proj","mode":"ask"}],"acting":null})";
  EXPECT_EQ(call("workspace_agent_grant", R"({"id":1,"mode":"ask","events":{"__orvesta_channel__":3}})"), (Answer{true, granted}));
  EXPECT_EQ(call("workspace_agent_revoke", R"({"id":1})"), (Answer{true, R"({"grants":[],"acting":null})"}));
  EXPECT_EQ(call("workspace_close", R"({"id":1})"), (Answer{true, "null"}));
  EXPECT_EQ(call("workspace_agent_grant", R"({"id":1,"mode":"ask","events":{"__orvesta_channel__":4}})"),
            (Answer{false, R"({"kind":"invalid_request","message":"no such folder is open"})"}));
}

}  // namespace
}  // namespace orv::commands
