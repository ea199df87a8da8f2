// A command of the service's assistant end to end: a sealed workspace call
// from the fake Chat service over the relay, the person's approval from a
// scripted dialog, the command run in this build's real sandbox in the
// opened folder, and exactly one final answer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/workspace/agent/relay_calls.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using relay::testing::FakeService;
using relay::testing::final_answer;
using relay::testing::request;
using Kind = relay::RelayEvent::Kind;

// Runs two shell commands for the assistant through the relay, one declined and one approved, and
// checks the answers, the dialogs and the files they leave. The registry holds one folder granted
// with approval, and the host carries the sandbox, scratch directory, environment and prompt the
// commands need. Dialog answers are queued before each command is sent, so the test goes straight
// to waiting for the final answer.
TEST(RelayCommand, ApprovedCommandRunsInTheOpenedFolderWithOneFinalAnswer) {
  if (!relay::testing::fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)";
  std::string pattern = std::string(ORV_TEST_DIR) + "/relay-command-XXXXXX";
  // mkdtemp fills in the name inside the string's own buffer, so `pattern` holds the real path
  // from here on.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = *canonical_path(pattern);
  fs::create_directories(base / "home/proj");

  auto registry = std::make_shared<WorkspaceRegistry>();
  const std::atomic<std::uint64_t> page{0};
  OpenFolder opened;
  opened.name = "proj";
  opened.root = base / "home/proj";
  opened.picked = opened.root;
  opened.home = base / "home";
  // Passed as a copy, not moved, because opened.root is used below to find the files and to build
  // the expected output.
  auto registered = registry->insert(opened, page, 0);
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_TRUE(registry->grant(registered->id, GrantMode::Ask, page, 0));

  auto dialogs = std::make_shared<dialogs::ScriptedDialogs>();
  auto host = std::make_shared<AgentHost>();
  host->sandbox = host::SandboxKind::app_container(ORV_DESKTOP_EXE);
  // Beside the home directory rather than inside it, yet still below `base`, so the final cleanup
  // removes it too.
  host->scratch_root = base / "scratch";
  host->prompt = std::make_shared<DialogPrompt>(dialogs);
  // `touch` is an external program, so the shell needs a PATH to find it. Without one, the
  // declined file could be missing for the wrong reason.
  host->command_environment = {{"PATH", "/usr/bin:/bin"}};

  FakeService service;
  relay::testing::RelayHarness relay(service.base_url());
  relay.core.workspace_grants = std::make_shared<RelayWorkspaceCalls>(relay.runtime, registry, host);
  relay::RelayOptions options;
  options.timings = relay::testing::scaled_timings();
  relay.start(options);
  ASSERT_TRUE(relay.pair());
  ASSERT_TRUE(relay.wait(Kind::Connected));

  // Declined first: nothing runs, and the call still ends with one answer.
  dialogs->script_answer("Отклонить");
  service.command(request("x0", object{{"tool", "local_exec"}, {"input", object{{"command", "touch declined"}}}}));
  auto declined = final_answer(service, "x0");
  ASSERT_TRUE(declined);
  EXPECT_EQ(boost::json::serialize(declined->at("body")),
            R"({"error":{"code":"tool_denied","message":"the person declined"}})");
  EXPECT_FALSE(fs::exists(opened.root / "declined"));

  // Queued before the command goes out, so the answer is ready when the dialog asks.
  dialogs->script_answer("Применить");
  // Each part shows up in its own place: "hi" in made.txt, the folder's path in stdout, "warn" in
  // stderr and 4 as the exit code. A non-zero exit is still reported as a result, not as an error.
  service.command(request("x1", object{{"tool", "local_exec"},
                                       {"input", object{{"command", "echo hi > made.txt; pwd; echo warn >&2; exit 4"},
                                                        {"timeout_seconds", 20}}}}));
  auto done = final_answer(service, "x1");
  ASSERT_TRUE(done);
  const auto body = boost::json::serialize(done->at("body"));
  EXPECT_EQ(body, R"({"workspace":{"result":{"folder":"proj","result":{"exit_code":4,"stderr":"warn\n","stdout":")" +
                      opened.root.string() +
                      R"(\n","timed_out":false,"truncated":false,"type":"exec"},"workspace":)" +
                      std::to_string(registered->id) + "}}}");
  // If the file is missing, the stream fails and `line` stays empty, so the comparison below fails
  // instead of crashing.
  std::ifstream made(opened.root / "made.txt");
  std::string line;
  std::getline(made, line);
  EXPECT_EQ(line, "hi");
  for (const char* name : {"x0", "x1"}) EXPECT_EQ(service.answers_to(name).size(), 1u) << name;
  const auto shown = dialogs->shown_dialogs();
  // Must stop the test on a mismatch, since shown[1] is read next. Index 0 is the declined
  // command's dialog, index 1 the approved one's.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Выполнить команду ассистента?");
  // The 20 comes from timeout_seconds in the request, and the command has to appear whole, so the
  // person sees exactly what will run.
  EXPECT_TRUE(shown[1].message.ends_with("Время на выполнение: 20 с.\n\nКоманда:\necho hi > made.txt; pwd; echo warn >&2; exit 4"))
      << shown[1].message;
  EXPECT_TRUE(service.violations().empty()) << boost::json::serialize(boost::json::value_from(service.violations()));

  // Stopped before the folder is deleted, so the relay is no longer serving calls from it.
  relay.stop();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so leftovers do not fail the
  // test.
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace orv::workspace
