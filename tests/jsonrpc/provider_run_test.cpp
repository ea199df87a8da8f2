/*
 * Checks how a provider run is wound up, with small shell scripts in the provider's place. The
 * fixture gives each test its own folder and host settings; start() spawns a script through the
 * host, and finish() runs finish_provider_run on the runtime while the test thread blocks. The
 * tests pass in an outcome and compare it with what comes back once the child's exit and error
 * output are taken into account.
 */
#include "local-providers/jsonrpc/provider_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "local-providers/runtime/runtime.hpp"

namespace orv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class ProviderRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // processes out of each other's folder.
    folder_ = fs::temp_directory_path() / ("orv-provider-run-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    host_.sandbox = host::SandboxKind::none();
    host_.home = folder_;
    host_.scratch_root = folder_;
    host_.search_path = "/usr/bin:/bin";
  }
  // Runs after the test body has returned, so the child objects local to it are gone before their
  // working folder is.
  void TearDown() override { fs::remove_all(folder_); }

  host::ProviderChild start(const std::string& script) {
    host::ProviderLaunchSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.working_folder = folder_;
    spec.home = folder_;
    spec.scratch = folder_;
    auto child = host::spawn_provider(spec, host_);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // child that started.
    EXPECT_TRUE(child) << child.error().message;
    return std::move(*child);
  }

  Result<std::string> finish(Result<std::string> outcome, host::ProviderChild& child,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    // Capturing by reference works because wait_blocking below keeps this frame alive until the
    // task has ended.
    auto task = runtime_.spawn([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await finish_provider_run(std::move(outcome), child, wait);
    });
    auto result = task.wait_blocking();
    EXPECT_TRUE(result);
    return std::move(*result);
  }

  rt::Runtime runtime_;
  host::ProviderHost host_;
  fs::path folder_;
};

TEST_F(ProviderRunTest, TakeStdioLeavesTheChildWithoutItsStreams) {
  // exec puts cat in the shell's place. It reads until its input ends, so the child does not exit
  // by itself before the streams are taken.
  auto child = start("exec cat");
  auto first = take_stdio(child, "Claude");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->input && first->output);
  auto second = take_stdio(child, "Claude");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), new_engine_error(EngineErrorKind::Protocol, "Claude's stdio is unavailable"));
}

TEST_F(ProviderRunTest, AProtocolFailureIsReadInTheLightOfTheErrorStream) {
  const auto protocol = new_engine_error(EngineErrorKind::Protocol, "the agent stopped answering");
  struct Case {
    std::string script;
    Result<std::string> outcome;
    Result<std::string> expected;
  };
  // Every error row carries the same message, so comparing whole results shows that only the kind
  // may change.
  auto error = [&](EngineErrorKind kind) -> Result<std::string> {
    return std::unexpected(EngineError{kind, protocol.message});
  };
  const std::string filler = "i=0; while [ $i -lt 500 ]; do echo 'progress line of filler text, filler text, filler!!' >&2; "
                             "i=$((i+1)); done; ";
  // Only a Protocol failure is read again. The Unavailable row stays as it is although the script
  // prints "not logged in", and so does the successful outcome.
  const std::vector<Case> cases = {
      {"echo 'Error: Not logged in. PLEASE RUN codex login' >&2; exit 1", error(EngineErrorKind::Protocol),
       error(EngineErrorKind::AuthRequired)},
      {"echo 'rate limit exceeded, try later' >&2; exit 1", error(EngineErrorKind::Protocol),
       error(EngineErrorKind::UsageLimit)},
      {"echo 'segmentation fault' >&2; exit 1", error(EngineErrorKind::Protocol), error(EngineErrorKind::Protocol)},
      {"exit 1", error(EngineErrorKind::Protocol), error(EngineErrorKind::Protocol)},
      {"echo 'not logged in' >&2; exit 1", error(EngineErrorKind::Unavailable), error(EngineErrorKind::Unavailable)},
      {"echo 'not logged in' >&2; exit 0", std::string("end_turn"), std::string("end_turn")},
      // 25,000 bytes of noise, then the deciding line right before the exit:
      // the tail is read only after its reader has drained the pipe.
      {filler + "echo 'You exceeded your current quota' >&2; exit 3", error(EngineErrorKind::Protocol),
       error(EngineErrorKind::UsageLimit)},
      // The child waits for the end of its input, which the closing step gives it.
      {"cat >/dev/null; echo 'login required' >&2", error(EngineErrorKind::Protocol),
       error(EngineErrorKind::AuthRequired)},
  };
  for (const auto& c : cases) {
    auto child = start(c.script);
    // The row with cat keeps its input open on purpose. cat ends only when finish_provider_run
    // closes that pipe, and the line that turns Protocol into AuthRequired is printed after that.
    if (!c.script.starts_with("cat")) child.stdin_pipe().reset();
    auto result = finish(c.outcome, child);
    EXPECT_EQ(result, c.expected) << c.script;
  }
}

TEST_F(ProviderRunTest, AChildThatDoesNotExitIsNotWaitedForLonger) {
  auto child = start("echo 'please sign in first' >&2; exec sleep 30");
  // The tail is taken after the bound: what the child wrote so far counts.
  while (child.tail()->snapshot().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start_time = std::chrono::steady_clock::now();
  auto result = finish(std::unexpected(new_engine_error(EngineErrorKind::Protocol, "no answer")), child,
                       std::chrono::milliseconds(50));
  // Ten seconds lie far above the 50 ms bound and well below the 30 seconds of sleep, so a slow
  // machine passes while waiting for the exit would not.
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), new_engine_error(EngineErrorKind::AuthRequired, "no answer"));
  // Passing the bound ends the wait, not the child: it is still running when finish_provider_run
  // returns.
  EXPECT_TRUE(child.process().running());
}

}  // namespace
}  // namespace orv
