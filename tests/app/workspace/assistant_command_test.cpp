// The assistant's command tool through the call executor: the person's
// answer comes from a scripted dialog, the command runs in this build's real
// sandbox.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "app/workspace/agent/call.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/app/workspace/call_fixture.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entries;
using test::processes_with;

// Without a timeout the field stays empty, which is not the same as 0: zero is refused as out of
// range.
relay::AgentCall exec_call(std::string command, std::optional<std::uint64_t> timeout = std::nullopt) {
  return relay::AgentCall{relay::ExecInput{std::nullopt, std::move(command), timeout}};
}

// Runs approved commands for real, so the tests can look at files, processes and leftovers instead
// of only at returned values.
class CommandTool : public CallFixture {
 protected:
  void SetUp() override {
    // Below the build tree: a folder under /tmp cannot be a sandbox folder.
    ASSERT_NO_FATAL_FAILURE(make_base(std::string(ORV_TEST_DIR) + "/command-XXXXXX"));
    grant_folder(4, base / "home/proj", base / "home");
    h->sandbox = host::SandboxKind::app_container(ORV_DESKTOP_EXE);
    // Kept inside the test's own base folder, so that counting its entries shows whether a call
    // left anything behind.
    h->scratch_root = base / "scratch";
    // The proxy variable is planted here so that a test can show it does not reach the command.
    h->command_environment = {{"PATH", "/usr/bin:/bin"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
  }
};

TEST_F(CommandTool, TheApprovedCommandRunsAsShownInTheFolder) {
  fake->script_answer("Применить");
  // Each part leaves evidence: a file in the folder, the working directory, and the number of
  // proxy variables. The exit code is that of the last pipeline.
  const std::string command = "echo made > made.txt; pwd; env | grep -ci proxy";
  auto result = run(exec_call(command, 7));
  ASSERT_TRUE(result) << result.error();
  const auto& exec = std::get<ExecResult>(*result);
  // grep -c counts no proxy variable and so ends with 1.
  EXPECT_EQ(exec.exit_code, 1) << exec.stderr_text;
  EXPECT_EQ(exec.stdout_text, folder().string() + "\n0\n");
  EXPECT_FALSE(exec.timed_out);
  EXPECT_TRUE(fs::exists(folder() / "made.txt"));
  const auto shown = fake->shown_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Выполнить команду ассистента?");
  EXPECT_NE(shown[0].message.find("Папка: " + folder().string()), std::string::npos) << shown[0].message;
  // The timeout and the command on screen must be the very ones passed to the call, so the person
  // approves what is then run.
  EXPECT_TRUE(shown[0].message.ends_with("Время на выполнение: 7 с.\n\nКоманда:\n" + command)) << shown[0].message;
  EXPECT_EQ(entries(h->scratch_root), 0u);
}

TEST_F(CommandTool, NothingRunsWithoutApproval) {
  // Refused before the person is asked.
  struct Refused {
    relay::AgentCall call;
    std::string_view message;
  } refused[] = {
      {exec_call(std::string(1501, 'x')), kCommandEmptyOrLong},
      {exec_call("   "), kCommandEmptyOrLong},
      {exec_call("touch x", 0), kCommandTimeoutRange},
      {exec_call("touch x", 121), kCommandTimeoutRange},
  };
  for (auto& r : refused) {
    auto got = run(std::move(r.call));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.message);
    EXPECT_EQ(got.error().kind, EngineErrorKind::InvalidRequest);
  }
  // With no sandbox the call fails and does not fall back to running the command unconfined.
  h->sandbox = host::SandboxKind::none();
  auto unconfined = run(exec_call("touch x"));
  ASSERT_FALSE(unconfined);
  EXPECT_EQ(unconfined.error().message, kNoCommandSandbox);
  EXPECT_TRUE(fake->shown_dialogs().empty());
  // Put back because the calls below have to get as far as the dialog.
  h->sandbox = host::SandboxKind::app_container(ORV_DESKTOP_EXE);

  // Declined, closed, or approved only after the folder was closed to the
  // assistant.
  fake->script_answer("Отклонить");
  auto declined = run(exec_call("touch x"));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message, kPersonDeclined);
  fake->script_answer(dialogs::DialogAnswer());
  EXPECT_EQ(run(exec_call("touch x")).error().message, kPersonDeclined);

  auto task = start(exec_call("touch x"));
  auto held = fake->wait_for_dialog();
  ASSERT_TRUE(held);
  // Sent while the question is open: the approval that follows must not outweigh it.
  revoked_tx.send(true);
  held->answer("Применить");
  auto revoked = task.wait_blocking();
  ASSERT_TRUE(revoked && !*revoked);
  EXPECT_EQ(revoked->error().message, kAccessRevoked);

  // One check covers all the calls above that would have created this file.
  EXPECT_FALSE(fs::exists(folder() / "x"));
  EXPECT_EQ(entries(h->scratch_root), 0u);
}

TEST_F(CommandTool, AnUnansweredQuestionEndsTheCallWithinItsBound) {
  // Shortens the wait for the person, which is separate from the time the command itself may take.
  h->ask_limit = 50ms;
  auto late = run(exec_call("touch x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNoAnswerInTime);
  auto held = fake->wait_for_dialog(1000ms);
  ASSERT_TRUE(held);
  held->answer("Применить");  // too late: the call is over
  // Gives a command started by mistake time to create its file before the check below.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(folder() / "x"));
}

TEST_F(CommandTool, ADroppedCallEndsTheRunningCommand) {
  // An unusual duration makes the process easy to find: a random 777 gives "sleep 41.4213777". It
  // also outlasts the waiting loops below, so the sleep cannot end on its own in time to pass the
  // test.
  const std::string mark = "41.4213" + std::to_string(std::random_device{}() % 100000);
  fake->script_answer("Применить");
  // The 60 second limit is longer than the sleep, so the timeout cannot be what ends the command.
  auto task = start(exec_call("sleep " + mark + "; touch late", 60));
  // Waits up to about 20 seconds for the process to appear. Aborting earlier could drop the call
  // before it has started anything.
  for (int i = 0; i < 2000 && processes_with("sleep " + mark) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(processes_with("sleep " + mark), 0);
  task.abort();
  (void)task.wait_blocking();
  // Cleanup may go on after the call has ended, so the process and the scratch entries get about 4
  // seconds to vanish.
  for (int i = 0; i < 400 && (processes_with("sleep " + mark) > 0 || entries(h->scratch_root) > 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processes_with("sleep " + mark), 0);
  EXPECT_EQ(entries(h->scratch_root), 0u);
  // The shell would go on to "touch late" if only the sleep were killed, so the missing file shows
  // that the shell was ended as well.
  EXPECT_FALSE(fs::exists(folder() / "late"));
}

}  // namespace
}  // namespace orv::workspace
