// Workspace calls end to end: the fake Chat service seals each call, the
// relay loop opens it and the folders serve it on a real folder, with the
// person's answers given by a scripted dialog. Every answer is opened and
// checked by the service (sequence numbers, exactly one final answer).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/workspace/agent/relay_calls.hpp"
#include "local-providers/workspace/digest.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/relay/session/loop_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using relay::testing::FakeService;
using Kind = relay::RelayEvent::Kind;

// Sends sealed workspace calls through a running relay and compares each final answer, as text,
// with what the folders should have said. A fixture sets up two small folders in a temporary
// directory and holds the registry and scripted dialogs, which the relay's handler shares. That
// sharing lets a test revoke a grant or read the acting folder while a call is still in flight. A
// test connects first, then sends a named request, answers its dialog if one opens, reads the
// final answer by the same name, and checks the files on disk.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

object call(std::string tool, object input) { return object{{"tool", tool}, {"input", input}}; }

class RelayWorkspace : public ::testing::Test {
 protected:
  // Leaves one folder, `proj`, open and granted with approval. `docs` exists on disk but stays
  // unknown to the registry until a test opens it, so a test that does not do so can leave the
  // folder out of its calls.
  void SetUp() override {
    if (!relay::testing::fake_service_installed()) GTEST_SKIP() << "the fake service is not installed (npm ci)";
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // X characters in place.
    char templ[] = "/tmp/orv-relay-workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    base = *canonical_path(templ);
    for (const char* name : {"proj", "docs"}) fs::create_directories(base / name);
    // These 8 bytes are what the listing and the read report as size_bytes, and their digest is
    // the base for the later edit, so changing the text means changing those expectations too.
    std::ofstream(base / "proj/notes.txt") << "one\ntwo\n";
    std::ofstream(base / "docs/readme.txt") << "read me\n";
    proj = open_folder("proj", GrantMode::Ask);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp has skipped or failed. `base` is then still empty,
    // and there is nothing to remove.
    if (!base.empty()) fs::remove_all(base);
  }

  // Inserts the folder and grants it in one go, returning the id the registry gave it. The checks
  // are EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  std::uint32_t open_folder(const char* name, GrantMode mode) {
    OpenFolder folder;
    folder.name = name;
    folder.root = base / name;
    folder.picked = folder.root;
    folder.home = base;
    // The 0 is the page count this folder is opened under. It has to agree with page_counter,
    // which stays 0 throughout these tests, as it does for the grant below.
    auto added = registry->insert(std::move(folder), page_counter, 0);
    EXPECT_TRUE(added);
    EXPECT_TRUE(registry->grant(added->id, mode, page_counter, 0));
    return added->id;
  }

  // Connects the relay with the folders behind it.
  void connect(FakeService& service, relay::testing::RelayHarness& harness) {
    auto host = std::make_shared<AgentHost>();
    host->prompt = std::make_shared<DialogPrompt>(dialogs);
    // Installed before the harness starts, so the handler is in place by the time a call can
    // arrive. It holds the same registry and dialogs as the fixture, not copies.
    harness.core.workspace_grants = std::make_shared<RelayWorkspaceCalls>(harness.runtime, registry, host);
    relay::RelayOptions options;
    options.timings = relay::testing::scaled_timings();
    harness.start(options);
    // The events are awaited in the order they are expected: unpaired, then pairing, then
    // connected. A failed ASSERT returns from this helper alone, which is why the tests wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(harness.wait(Kind::Unpaired));
    ASSERT_TRUE(harness.pair());
    ASSERT_TRUE(harness.wait(Kind::Connected));
    (void)service;
  }

  // The name is how final_body, the cancel command and the closing answer count find this request
  // again, so it must be unique within a test.
  void send(FakeService& service, const std::string& name, object body) {
    service.command(relay::testing::request(name, std::move(body)));
  }
  // The final answer's body as compact JSON.
  std::string final_body(FakeService& service, const std::string& name) {
    auto answer = relay::testing::final_answer(service, name);
    return answer ? boost::json::serialize(answer->at("body")) : std::string("(no answer)");
  }
  // Answers are compared as strings and a Boost.JSON object serializes in insertion order, so code
  // has to be put in before message.
  std::string error_body(std::string_view code, std::string_view message) {
    return boost::json::serialize(object{{"error", object{{"code", code}, {"message", message}}}});
  }

  fs::path base;
  // Shared with the relay's handler, so a grant or revoke made here acts on calls already running.
  std::shared_ptr<WorkspaceRegistry> registry = std::make_shared<WorkspaceRegistry>();
  std::atomic<std::uint64_t> page_counter{0};
  std::shared_ptr<dialogs::ScriptedDialogs> dialogs = std::make_shared<dialogs::ScriptedDialogs>();
  std::uint32_t proj = 0;
};

TEST_F(RelayWorkspace, ListReadWriteAndEditInTheOpenedFolder) {
  FakeService service;
  // Declared after the service, so it is destroyed first, while the server it talks to still
  // exists.
  relay::testing::RelayHarness harness(service.base_url());
  ASSERT_NO_FATAL_FAILURE(connect(service, harness));

  // With empty input the call names neither a folder nor a path. The one granted folder is chosen,
  // and its root is listed, hence the empty path in the answer.
  send(service, "list", call("local_list_files", object{}));
  EXPECT_EQ(final_body(service, "list"),
            R"({"workspace":{"result":{"folder":"proj","result":{"entries":[{"git":null,"kind":"file","link":false,)"
            R"("name":"notes.txt","path":"notes.txt","sensitive":false,"size_bytes":8}],"path":"","truncated":false,)"
            R"("type":"listing"},"workspace":)" +
                std::to_string(proj) + "}}}");

  send(service, "read", call("local_read_file", object{{"path", "notes.txt"}}));
  const std::string sha = sha256_hex("one\ntwo\n");
  EXPECT_EQ(final_body(service, "read"),
            R"({"workspace":{"result":{"folder":"proj","result":{"binary":false,"content":"one\ntwo\n",)"
            R"("path":"notes.txt","sha256":")" +
                sha + R"(","size_bytes":8,"truncated":false,"type":"file"},"workspace":)" + std::to_string(proj) +
                "}}}");

  // A declined write changes nothing; the page saw the acting folder while
  // the question was open.
  send(service, "declined", call("local_write_file", object{{"path", "new.txt"}, {"content", "fresh"}}));
  // No answer was scripted, so the call stays open until the held dialog is answered. Reading the
  // final answer before that would wait for something that cannot come yet.
  auto held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->dialog.title, "Создать файл?");
  EXPECT_EQ(registry->grants_snapshot().acting, proj);
  held->answer("Отклонить");
  EXPECT_EQ(final_body(service, "declined"), error_body("tool_denied", "the person declined"));
  EXPECT_FALSE(fs::exists(base / "proj/new.txt"));
  // Read straight after the final answer, so the acting folder has to be cleared by the time that
  // answer is out.
  EXPECT_EQ(registry->grants_snapshot().acting, std::nullopt);

  // The same path as the declined write. The created flag in the answer confirms again that the
  // refusal left no file behind.
  send(service, "write", call("local_write_file", object{{"path", "new.txt"}, {"content", "fresh"}}));
  held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  held->answer("Применить");
  EXPECT_EQ(final_body(service, "write"),
            R"({"workspace":{"result":{"folder":"proj","result":{"created":true,"path":"new.txt","sha256":")" +
                sha256_hex("fresh") + R"(","size_bytes":5,"type":"written"},"workspace":)" + std::to_string(proj) +
                "}}}");
  EXPECT_EQ(slurp(base / "proj/new.txt"), "fresh");

  // Passes the digest obtained for the earlier read as the base, which still matches because
  // nothing has changed notes.txt since. Replacing "two" with "2" turns "one\ntwo\n" into
  // "one\n2\n".
  send(service, "edit", call("local_edit_file", object{{"workspace", proj},
                                                       {"path", "notes.txt"},
                                                       {"base_sha256", sha},
                                                       {"old_text", "two"},
                                                       {"new_text", "2"}}));
  held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->dialog.title, "Изменить файл?");
  held->answer("Применить");
  const std::string edited = final_body(service, "edit");
  EXPECT_NE(edited.find(R"("type":"written")"), std::string::npos) << edited;
  EXPECT_EQ(slurp(base / "proj/notes.txt"), "one\n2\n");

  // The assistant's commands answer with their own refusal or result; here
  // only that the call is answered once.
  send(service, "exec", call("local_exec", object{{"command", "true"}}));
  // connect gives the host a prompt but no sandbox settings, so the body is not pinned down here.
  const std::string exec = final_body(service, "exec");
  EXPECT_NE(exec, "(no answer)");

  for (const char* name : {"list", "read", "declined", "write", "edit", "exec"}) {
    EXPECT_EQ(service.answers_to(name).size(), 1u) << name;
  }
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(service.violations().empty()) << boost::json::serialize(service.violations().front());
}

TEST_F(RelayWorkspace, FolderChoiceReadOnlyAndRevokeDuringTheQuestion) {
  const std::uint32_t docs = open_folder("docs", GrantMode::ReadOnly);
  FakeService service;
  relay::testing::RelayHarness harness(service.base_url());
  ASSERT_NO_FATAL_FAILURE(connect(service, harness));

  // Two folders granted: the call must name one.
  send(service, "unnamed", call("local_read_file", object{{"path", "notes.txt"}}));
  EXPECT_EQ(final_body(service, "unnamed"),
            error_body("invalid_request", "several folders are open to the assistant; name one as workspace: " +
                                              std::to_string(proj) + " (proj), " + std::to_string(docs) + " (docs)"));
  // Just two folders are registered, and the test counts on neither having the id 99.
  send(service, "stranger", call("local_read_file", object{{"workspace", 99}, {"path", "notes.txt"}}));
  EXPECT_EQ(final_body(service, "stranger"),
            error_body("tool_denied", "the person has not opened this folder to the assistant"));

  // Read-only: the write is refused before any file is touched or asked.
  send(service, "readonly",
       call("local_write_file",
            object{{"workspace", docs}, {"path", "readme.txt"}, {"content", "x"}, {"base_sha256", sha256_hex("read me\n")}}));
  EXPECT_EQ(final_body(service, "readonly"),
            error_body("tool_denied", "the person opened this folder to the assistant read-only"));
  EXPECT_EQ(slurp(base / "docs/readme.txt"), "read me\n");
  // Covers all three calls so far: none of them reached the person.
  EXPECT_TRUE(dialogs->shown_dialogs().empty());

  // A revoke while the person is asked: the answer is the revoke, and a late
  // approval changes nothing.
  send(service, "revoked", call("local_write_file", object{{"workspace", proj},
                                                          {"path", "notes.txt"},
                                                          {"content", "replaced"},
                                                          {"base_sha256", sha256_hex("one\ntwo\n")}}));
  auto held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  registry->revoke_grant(proj);
  // The answer arrives while the dialog is still unanswered, so the revoke itself must end the
  // wait.
  EXPECT_EQ(final_body(service, "revoked"),
            error_body("tool_denied", "the person turned off the assistant's access to this folder"));
  held->answer("Применить");
  EXPECT_EQ(slurp(base / "proj/notes.txt"), "one\ntwo\n");
  EXPECT_EQ(registry->grants_snapshot().acting, std::nullopt);

  // With one grant left, a call without a folder goes to it.
  send(service, "single", call("local_read_file", object{{"path", "readme.txt"}}));
  // The revoke above took `proj` out, so `docs` is the one choice left, and read-only mode is
  // enough for a read.
  EXPECT_NE(final_body(service, "single").find(R"("content":"read me\n")"), std::string::npos);

  // A cancel of a call waiting on the person answers "cancelled" once.
  registry->grant(docs, GrantMode::Ask, page_counter, 0);
  // Needs the approval mode granted just above: under read-only the write would be refused at
  // once, and there would be no open question to cancel.
  send(service, "cancelled", call("local_write_file", object{{"path", "late.txt"}, {"content", "x"}}));
  held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  service.command(object{{"cmd", "cancel"}, {"name", "cancelled"}});
  EXPECT_EQ(final_body(service, "cancelled"), error_body("cancelled", "the request was cancelled"));
  held->answer("Применить");
  EXPECT_FALSE(fs::exists(base / "docs/late.txt"));

  // Two calls at once: the second starts only after the first has ended.
  send(service, "first", call("local_write_file", object{{"path", "one.txt"}, {"content", "1"}}));
  // Sent without waiting for the first answer, so both calls are pending together.
  send(service, "second", call("local_write_file", object{{"path", "two.txt"}, {"content", "2"}}));
  held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  EXPECT_NE(held->dialog.message.find("one.txt"), std::string::npos);
  // A null result means no further dialog appeared within 200 ms, while the first one is still
  // held open.
  EXPECT_EQ(dialogs->wait_for_dialog(std::chrono::milliseconds(200)), nullptr) << "the second call did not wait";
  EXPECT_EQ(registry->grants_snapshot().acting, docs);
  held->answer("Применить");
  EXPECT_NE(final_body(service, "first").find(R"("type":"written")"), std::string::npos);
  held = dialogs->wait_for_dialog();
  ASSERT_TRUE(held);
  EXPECT_NE(held->dialog.message.find("two.txt"), std::string::npos);
  held->answer("Применить");
  EXPECT_NE(final_body(service, "second").find(R"("type":"written")"), std::string::npos);
  // Each file holds its own digit, so "12" shows that both writes landed with their own content.
  EXPECT_EQ(slurp(base / "docs/one.txt") + slurp(base / "docs/two.txt"), "12");

  // Counted at the end, so a second answer set off by a late approval, after a revoke or a cancel,
  // would have shown up by now.
  for (const char* name : {"unnamed", "stranger", "readonly", "revoked", "single", "cancelled", "first", "second"}) {
    EXPECT_EQ(service.answers_to(name).size(), 1u) << name;
  }
  EXPECT_TRUE(service.violations().empty()) << boost::json::serialize(service.violations().front());
}

}  // namespace
}  // namespace orv::workspace
