// Turns on command-line agents through admission, the driver and the
// child-process frame, with scripted stand-ins as the agents' programs.
#include "local-providers/turns/agent_turns.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/turns/turn_admission.hpp"
#include "tests/host/helpers.hpp"
#include "tests/support/agent_child.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Waits for a turn's final event; bounded for safety only.
class Ending {
 public:
  TurnEventSink sink(std::function<void(const TurnEvent&)> on_final = {}) {
    return TurnEventSink([this, on_final](TurnEvent event) {
      if (event.is_final() && on_final) on_final(event);
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    });
  }
  bool wait_final() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty() && events_.back().is_final(); });
  }
  bool wait_delta() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty(); });
  }
  std::vector<TurnEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TurnEvent> events_;
};

class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "bin");
    auto host = std::make_shared<host::ProviderHost>(test::unconfined_host(folder_.path()));
    host->search_path = (folder_.path() / "bin").string() + ":/usr/bin:/bin";
    host->inherited_env = {{"PATH", "/usr/bin:/bin"}};
    engine_.host = host;
  }

  // A program in the search path that runs `script`.
  void program(const std::string& name, const std::string& script) {
    const fs::path path = folder_.path() / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  void add(ProviderEntry entry) {
    auto entries = std::make_shared<std::vector<ProviderEntry>>(*engine_.catalogue->snapshot());
    entries->push_back(std::move(entry));
    engine_.catalogue->publish(entries);
  }
  static ProviderEntry entry(std::string id, std::string title, ProviderLaunch launch) {
    ProviderEntry e;
    e.command = id;
    e.id = std::move(id);
    e.title = std::move(title);
    e.launch = std::move(launch);
    return e;
  }

  fs::path scratch_root() const { return engine_.host->scratch_root; }
  bool scratch_empty() const { return !fs::exists(scratch_root()) || fs::is_empty(scratch_root()); }

  test::TestFolder folder_;
  rt::Runtime runtime_;
  ProviderEngine engine_ = make_provider_engine(runtime_, std::make_shared<MemoryKeyStore>(), "3.0.0");
};

TEST_F(AgentTurnTest, EachDialectStreamsAndEndsOnce) {
  const fs::path log = folder_.path() / "codex.log";
  program("claude", std::string("exec python3 ") + ORV_FAKE_CLAUDE + " stream");
  program("codex", "case \"$*\" in *mcp\\ list*) echo '[]';; *) exec python3 " + std::string(ORV_FAKE_CODEX) +
                       " text " + log.string() + ";; esac");
  program("agent", std::string("exec python3 ") + ORV_FAKE_ACP_AGENT + " plain " + (folder_.path() / "acp.log").string());
  add(entry("claude", "Claude Code", LaunchClaude{}));
  add(entry("codex", "Codex", LaunchCodex{}));
  add(entry("agent", "Agent", LaunchAcp{{"--acp"}}));
  struct Case {
    std::string provider;
    std::vector<std::string> deltas;
    std::string stop;
  };
  const Case cases[] = {
      {"claude", {"Hel", "", "lo"}, "max_tokens"},
      {"codex", {"Hel", "lo"}, "end_turn"},
      {"agent", {"Hello", ", world"}, "end_turn"},
  };
  for (const auto& c : cases) {
    Ending ending;
    auto id = admit_turn(engine_, c.provider, "default", {{ChatRole::User, "hi"}}, ending.sink());
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(ending.wait_final()) << c.provider;
    std::vector<TurnEvent> want;
    for (const auto& d : c.deltas) want.push_back(TurnEvent::delta(d));
    want.push_back(TurnEvent::done(c.stop));
    EXPECT_EQ(ending.events(), want) << c.provider;
    EXPECT_TRUE(scratch_empty()) << c.provider;
  }
}

TEST_F(AgentTurnTest, ACancelEndsTheWholeTreeAndTheScratchFolderBeforeItsEvent) {
  const std::string marker = "7031" + std::to_string(::getpid());
  program("agent", std::string("exec python3 ") + ORV_FAKE_ACP_AGENT + " hang " +
                       (folder_.path() / "acp.log").string() + " " + marker);
  add(entry("agent", "Agent", LaunchAcp{{}}));
  Ending ending;
  bool tree_gone = false;
  bool scratch_gone = false;
  auto id = admit_turn(engine_, "agent", "default", {{ChatRole::User, "hi"}}, ending.sink([&](const TurnEvent&) {
    tree_gone = !host::test::process_runs(marker);
    scratch_gone = scratch_empty();
  }));
  ASSERT_TRUE(id);
  ASSERT_TRUE(ending.wait_delta());
  ASSERT_TRUE(host::test::wait_for_process(marker, true));
  cancel_pending(*engine_.turns, *id);
  ASSERT_TRUE(ending.wait_final());
  EXPECT_EQ(ending.events(), (std::vector<TurnEvent>{TurnEvent::delta("working"), TurnEvent::cancelled()}));
  EXPECT_TRUE(tree_gone);
  EXPECT_TRUE(scratch_gone);
  EXPECT_EQ(engine_.turns->size(), 0u);
}

TEST_F(AgentTurnTest, FailuresOfTheFrame) {
  program("limited", std::string("exec python3 ") + ORV_FAKE_ACP_AGENT + " limit-exit " +
                         (folder_.path() / "acp.log").string());
  program("codex", "echo 'not a listing'");
  add(entry("missing", "Kiro", LaunchAcp{{"acp"}}));
  add(entry("limited", "Limited", LaunchAcp{{}}));
  add(entry("codex", "Codex", LaunchCodex{}));
  struct Case {
    std::string provider;
    EngineError want;
  };
  const Case cases[] = {
      {"missing", new_engine_error(EngineErrorKind::Unavailable, "Kiro is not installed")},
      // The dialect's message, re-kinded by what the agent wrote to its error stream.
      {"limited", new_engine_error(EngineErrorKind::UsageLimit, "the provider exited before it answered")},
      {"codex", new_engine_error(EngineErrorKind::Sandbox, "Codex MCP servers could not be listed, so nothing ran")},
  };
  for (const auto& c : cases) {
    Ending ending;
    ASSERT_TRUE(admit_turn(engine_, c.provider, "default", {{ChatRole::User, "hi"}}, ending.sink()));
    ASSERT_TRUE(ending.wait_final());
    EXPECT_EQ(ending.events(), std::vector<TurnEvent>{TurnEvent::failed(c.want)}) << c.provider;
    EXPECT_TRUE(scratch_empty()) << c.provider;
  }
}

}  // namespace
}  // namespace orv
