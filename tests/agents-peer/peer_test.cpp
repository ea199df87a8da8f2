// Chat turns on the real command-line agents, confined by the application's
// sandbox, each against the fake model server on its sandbox's loopback.
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "local-providers/turns/turn_admission.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/agents-peer/peers.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Collects the events of one turn. The sink may run on another thread than the test, so the events
// are kept under a mutex and the waits sleep on a condition variable. The sink holds this object's
// address, so the object must stay in place until the turn has ended.
class Ending {
 public:
  TurnEventSink sink(std::function<void(const TurnEvent&)> on_final = {}) {
    return TurnEventSink([this, on_final](TurnEvent event) {
      // The callback runs before the event is stored, so it sees the world as it is when the
      // ending is reported, and what it writes can be read once wait_final returns true. It runs
      // outside the lock, so slow work in it does not block readers.
      if (event.is_final() && on_final) on_final(event);
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    });
  }
  bool wait_final() {
    std::unique_lock lock(mutex_);
    // The condition looks at the stored events, so an ending that arrived before the wait began is
    // not missed. After 120 seconds without one the answer is false.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !events_.empty() && events_.back().is_final(); });
  }
  bool wait_delta() {
    std::unique_lock lock(mutex_);
    // The first event of any kind is enough, a final one included, so a turn that fails at once
    // does not hold the test for the full time.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return !events_.empty(); });
  }
  std::vector<TurnEvent> events() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can go through it without the lock while more events arrive.
    return events_;
  }
  std::string text() {
    std::string all;
    for (const auto& e : events()) {
      if (const auto* d = e.as_delta()) all += d->text;
    }
    return all;
  }
  std::size_t finals() {
    std::size_t n = 0;
    // Counts all the way through instead of stopping at the first, so a turn that ended twice
    // gives 2.
    for (const auto& e : events()) n += e.is_final() ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<TurnEvent> events_;
};

// A file that cannot be opened reads as empty text, so a missing log simply contains nothing that
// is searched for.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Processes whose command line mentions `needle`.
std::size_t processes_mentioning(const std::string& needle) {
  std::size_t found = 0;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      // Process folders begin with a digit. Skipping the rest also leaves out "self", which would
      // count this process a second time.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // The arguments in cmdline are separated by zero bytes, so the needle has to lie within one
      // argument, as a path does. A process that ended since the folder was listed reads as empty
      // and is not counted.
      std::string cmd = slurp(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.find(needle) != std::string::npos) ++found;
    }
    ::closedir(proc);
  }
  return found;
}

class RealAgentTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies may use
  // world_ without asking whether it holds a value.
  void SetUp() override {
    if (!test::peers_installed()) {
      GTEST_SKIP() << "the agents are not installed (scripts/test-setup.d/provider-agents.sh)";
    }
    const char* ns = std::getenv("ORV_AGENT_PEER_NAMESPACE");
    // getenv gives null for an unset variable, and a std::string must not be made from null, so
    // that is asked first.
    if (ns == nullptr || std::string(ns) != "1") {
      GTEST_SKIP() << "needs a private network namespace (root)";
    }
    world_.emplace(ORV_DESKTOP_EXE);
    world_->install(engine_);
  }

  // Runs one turn to its end.
  std::unique_ptr<Ending> turn(const std::string& provider, const std::string& model = "default",
                               const std::string& prompt = "Say hello") {
    // Kept on the heap because the sink holds its address: the pointer can be returned to the test
    // while the object stays where it is.
    auto ending = std::make_unique<Ending>();
    auto id = admit_turn(engine_, provider, model, {{ChatRole::User, prompt}}, ending->sink());
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    // A refused admission is reported above and not waited for, which would cost 120 seconds; the
    // caller then finds no events.
    if (id) {
      EXPECT_TRUE(ending->wait_final()) << provider;
    }
    return ending;
  }
  // is_empty throws on a path that does not exist, so a scratch root that is not there is counted
  // as empty first.
  bool scratch_empty() const { return !fs::exists(world_->scratch_root()) || fs::is_empty(world_->scratch_root()); }
  std::string model_log(const std::string& state) const { return slurp(world_->home() / state / "model.log"); }

  // The engine is made from runtime_, so runtime_ must be declared first; it is then also
  // destroyed after the engine.
  rt::Runtime runtime_;
  ProviderEngine engine_ = make_provider_engine(runtime_, std::make_shared<MemoryKeyStore>(), "0.9.0");
  std::optional<test::PeerWorld> world_;
};

TEST_F(RealAgentTest, EachAgentStreamsItsAnswerAndEndsOnce) {
  struct Case {
    std::string provider;
    std::string state;  // where its model server logs
  };
  const Case cases[] = {
      {"claude", ".claude"}, {"codex", ".codex"}, {"acp:gemini", ".gemini"}, {"acp:opencode", ".config/opencode"},
      {"acp:sdk", ""},
  };
  world_->set_sdk_scenario("text");
  for (const auto& c : cases) {
    auto ending = turn(c.provider);
    auto events = ending->events();
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.provider;
    EXPECT_EQ(ending->finals(), 1u) << c.provider;
    const auto* done = events.back().as_done();
    ASSERT_NE(done, nullptr) << c.provider << ": "
                             << (events.back().as_failed() ? events.back().as_failed()->error.message : "?");
    EXPECT_EQ(ending->text(), c.provider == "acp:sdk" ? "Hello from the SDK" : "Hello, world") << c.provider;
    // With exactly one final event, two or more events mean that the text was streamed before the
    // ending.
    EXPECT_GE(events.size(), 2u) << c.provider;
    if (!c.state.empty()) {
      // The prompt in the model server's log shows that the turn really went through the agent to
      // the model. The SDK agent has an empty state and is left out.
      EXPECT_NE(model_log(c.state).find("Say hello"), std::string::npos) << c.provider;
    }
    EXPECT_TRUE(scratch_empty()) << c.provider;
  }
}

// The error alone would not show whether the tool ran, so the test also looks for the file
// "tool-ran" in the agent's state folder, which must not exist.
TEST_F(RealAgentTest, AToolAttemptEndsTheTurnAndNothingRuns) {
  world_->set_mode("tool");
  struct Case {
    std::string provider;
    std::string state;
    std::vector<std::string> messages;  // any of them
  };
  const Case cases[] = {
      {"claude", ".claude", {"Claude started a tool; Chat Mode runs none"}},
      {"codex",
       ".codex",
       {"Codex started a commandExecution item", "Codex asked for item/commandExecution/requestApproval",
        "Codex asked for execCommandApproval"}},
  };
  for (const auto& c : cases) {
    auto ending = turn(c.provider);
    auto events = ending->events();
    ASSERT_FALSE(events.empty());
    const auto* failed = events.back().as_failed();
    ASSERT_NE(failed, nullptr) << c.provider;
    EXPECT_EQ(failed->error.kind, EngineErrorKind::ToolDenied) << c.provider << ": " << failed->error.message;
    // Codex has three accepted texts, because either the started item or one of two approval
    // requests can be what ends the turn.
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), failed->error.message), c.messages.end())
        << c.provider << ": " << failed->error.message;
    EXPECT_FALSE(fs::exists(world_->home() / c.state / "tool-ran")) << c.provider;
    EXPECT_TRUE(scratch_empty()) << c.provider;
  }
}

TEST_F(RealAgentTest, ClaudeWithoutAKeyFailsOnceWithoutItsNoticeAsText) {
  world_->without_key(true);
  auto ending = turn("claude");
  auto events = ending->events();
  // One event in all: if the agent's own notice had been passed on as text, there would be a delta
  // before the failure.
  ASSERT_EQ(events.size(), 1u) << ending->text();
  const auto* failed = events.back().as_failed();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, EngineErrorKind::AuthRequired) << failed->error.message;
}

TEST_F(RealAgentTest, ACancelMidTurnEndsTheAgentsWholeTree) {
  // A slow answer in many pieces should still be under way when the cancel comes; one that
  // finished first would end as done, not as cancelled.
  world_->set_mode("slow");
  world_->set_pieces(100);
  const std::string wrappers = world_->wrappers().string();
  for (const std::string provider : {"claude", "codex", "acp:gemini"}) {
    Ending ending;
    // Both starting values fail the checks below, so a callback that did not run cannot pass for a
    // clean ending.
    std::size_t left_running = 99;
    bool scratch_gone = false;
    auto id = admit_turn(engine_, provider, "default", {{ChatRole::User, "Count slowly"}},
                         ending.sink([&](const TurnEvent&) {
                           // Measured while the final event is being handed over: the processes
                           // and the scratch folder must be gone by the time the ending is
                           // reported, not some time after.
                           left_running = processes_mentioning(wrappers);
                           scratch_gone = scratch_empty();
                         }));
    ASSERT_TRUE(id);
    ASSERT_TRUE(ending.wait_delta()) << provider;
    // Proves that the search finds a running agent; without this, a count of 0 after the cancel
    // would mean nothing.
    EXPECT_GT(processes_mentioning(wrappers), 0u) << provider;
    cancel_pending(*engine_.turns, *id);
    ASSERT_TRUE(ending.wait_final()) << provider;
    auto events = ending.events();
    EXPECT_TRUE(events.back().is_cancelled()) << provider;
    EXPECT_EQ(ending.finals(), 1u) << provider;
    EXPECT_EQ(left_running, 0u) << provider;
    EXPECT_TRUE(scratch_gone) << provider;
  }
}

TEST_F(RealAgentTest, GeminiToolsRunWithoutAskingButSeeOnlyTheSandbox) {
  // Gemini CLI runs its read tools without a permission request (it lists
  // its workspace folders, the person's home among them here, on its own);
  // the turn ends on the reported tool call, after the fact. What it read
  // came from inside the sandbox, where only its own folders are.
  world_->set_mode("tool");
  auto ending = turn("acp:gemini", "default", "Read my secret file");
  auto events = ending->events();
  ASSERT_FALSE(events.empty());
  const auto* failed = events.back().as_failed();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind, EngineErrorKind::ToolDenied) << failed->error.message;
  std::string log = model_log(".gemini");
  // These two finds show that a listing did reach the model. Without them the absence of the
  // hidden names below would also hold for an empty log.
  EXPECT_NE(log.find(world_->home().string() + "/"), std::string::npos) << "the home folder was not listed";
  EXPECT_NE(log.find(".gemini/"), std::string::npos);
  // The fake model names the file's whole path in its tool call (and Gemini
  // echoes it back, with "File not found" when it got that far); a listing
  // that saw the file would name it alone.
  const std::string asked = (world_->home() / "secret.txt").string();
  // Each round removes one occurrence and searches again from the start, until none is left. A
  // "secret.txt" that remains then came from somewhere other than the full path.
  for (auto at = log.find(asked); at != std::string::npos; at = log.find(asked)) log.erase(at, asked.size());
  for (const char* hidden : {"secret.txt", "never for an agent", ".codex", ".claude"}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }
  // The file's content must not come out in the streamed answer either.
  EXPECT_EQ(ending->text().find("never for an agent"), std::string::npos);
}

TEST_F(RealAgentTest, TheSdkAgentsOddCases) {
  struct Case {
    std::string scenario;
    std::string model;
    EngineError want;
  };
  const Case cases[] = {
      {"permission", "default", new_engine_error(EngineErrorKind::ToolDenied, "the agent asked for session/request_permission")},
      {"read-file", "default", new_engine_error(EngineErrorKind::ToolDenied, "the agent asked for fs/read_text_file")},
      {"orphan", "default", new_engine_error(EngineErrorKind::ToolDenied, "the agent started a tool; Chat Mode runs none")},
      // The SDK's agents know no session/set_model: the turn does not go on
      // with the agent's own model.
      {"text", "fast-1", new_engine_error(EngineErrorKind::Unavailable, "\"Method not found\": session/set_model")},
  };
  for (const auto& c : cases) {
    world_->set_sdk_scenario(c.scenario);
    auto ending = turn("acp:sdk", c.model);
    // Compares the whole event list, so neither a delta before the failure nor a second ending is
    // accepted.
    EXPECT_EQ(ending->events(), std::vector<TurnEvent>{TurnEvent::failed(c.want)}) << c.scenario;
  }
}

}  // namespace
}  // namespace orv
