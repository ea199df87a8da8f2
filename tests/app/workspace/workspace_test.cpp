// The folder and grant commands over the real registry, with real folders
// and a scripted picker and dialog that hold each question open until the
// test answers it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "app/workspace/agent/grants.hpp"
#include "app/workspace/folders.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;

// Builds the InvalidRequest errors the tests compare against. The comparison is on whole errors,
// so both the kind and the message have to match.
EngineError invalid(std::string_view m) { return command_error(EngineErrorKind::InvalidRequest, m); }

// Messages a page's events channel received. The sink shares the record, so
// a grants stream still running after the test's channel is gone writes into
// live memory.
struct PageChannel {
  // The mutex is needed because the sink runs on the runtime's side while the test thread polls
  // the list.
  struct Record {
    std::mutex mutex;
    std::vector<std::string> messages;
    bool open = true;
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
  EventsSink sink() {
    return [record = record](std::string json) {
      std::lock_guard lock(record->mutex);
      if (!record->open) return false;
      record->messages.push_back(std::move(json));
      return true;
    };
  }
  // Returns a copy taken under the lock, so a test can compare or index it while further messages
  // arrive.
  std::vector<std::string> received() {
    std::lock_guard lock(record->mutex);
    return record->messages;
  }
};

// Gives each test its own folder tree, registry and page counter, which is why ids start at 1 in
// every test. The commands run as tasks on the runtime: open() and grant() only start them, the
// test then answers through `fake`, and result() blocks for the outcome. A question must be
// answered or scripted before result() is called, otherwise the command is still waiting for the
// person and the test hangs.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/orv-ws-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    // Expected paths are built from `base`, so it is made canonical first; a linked temporary
    // folder would otherwise make equal folders compare as different.
    base = *canonical_path(templ);
    fs::create_directories(base / "home");
    // Five folders: four to reach the limit and one more to go past it. They are siblings of home,
    // so none of them contains it.
    for (const char* name : {"alpha", "beta", "gamma", "delta", "epsilon"}) fs::create_directories(base / name);
    ::setenv("HOME", (base / "home").c_str(), 1);
    context.registry = std::make_shared<WorkspaceRegistry>();
    // One object plays both the picker and the dialogs, so refuse_all and the scripted answers are
    // controlled from a single place.
    context.picker = fake;
    context.dialogs = fake;
    // Adding to this counter is how the tests imitate a page reload.
    context.page_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  void TearDown() override {
    // The runtime stops first, so no task is still using the folders when they are deleted.
    runtime.shutdown();
    fs::remove_all(base);
  }

  rt::TaskHandle<Result<std::string>> open() { return runtime.spawn(workspace_open(context)); }
  rt::TaskHandle<Result<std::string>> grant(std::uint32_t id, GrantMode mode, PageChannel& page) {
    return runtime.spawn(workspace_agent_grant(context, id, mode, page.sink()));
  }
  // Two layers are unpacked here: the outer one says whether the task ended with a result at all,
  // the inner one is the command's own answer. An aborted task becomes an ordinary error, so the
  // caller never reads an empty value. The result is moved out, so call this once per handle.
  static Result<std::string> result(rt::TaskHandle<Result<std::string>>& task) {
    auto r = task.wait_blocking();
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(invalid("the task ended without a result"));
  }
  // Opens `name` through a picker answered at once; gives its id.
  std::uint32_t open_now(const char* name) {
    fake->script_folder(base / name);
    auto task = open();
    auto r = result(task);
    EXPECT_TRUE(r.has_value()) << r.error();
    // Skips the six characters of {"id": and lets stoul stop at the comma, so {"id":3,"name":...
    // gives 3. A failed open gives 0, which no opened folder has in these tests.
    return r ? static_cast<std::uint32_t>(std::stoul(r->substr(std::string_view("{\"id\":").size()))) : 0;
  }

  fs::path base;
  rt::Runtime runtime;
  std::shared_ptr<dialogs::ScriptedDialogs> fake = std::make_shared<dialogs::ScriptedDialogs>();
  WorkspaceContext context;
};

TEST_F(Workspace, OpensThePickedFolder) {
  auto task = open();
  // The picker is held open rather than scripted, so its request can be inspected before the
  // answer lets the command go on.
  auto picker = fake->wait_for_picker();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->request.title, "Папка для файлов и терминала");
  EXPECT_EQ(picker->request.parent, "main");
  picker->answer(base / "alpha");
  EXPECT_EQ(result(task), "{\"id\":1,\"name\":\"alpha\",\"folder\":\"" + (base / "alpha").string() + "\"}");
  auto folder = context.registry->find(1);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ((*folder)->root, base / "alpha");
  EXPECT_EQ((*folder)->picked, base / "alpha");
  EXPECT_EQ((*folder)->home, base / "home");
  // Only id 1 has been given out, so 2 must be reported as unknown.
  EXPECT_EQ(context.registry->find(2).error(), invalid(kNoSuchFolder));

  // The same folder again is a second open folder.
  fake->script_folder(base / "alpha");
  auto again = open();
  EXPECT_EQ(result(again), "{\"id\":2,\"name\":\"alpha\",\"folder\":\"" + (base / "alpha").string() + "\"}");
}

TEST_F(Workspace, RefusedPicks) {
  struct Case {
    dialogs::PickedFolder picked;
    EngineError error;
  };
  // A cancelled picker, a relative path and a missing folder all give the same error. The last two
  // exist but are refused as sandboxes: the home folder itself, and `base`, which contains home.
  const Case cases[] = {
      {std::nullopt, invalid("no folder was chosen")},
      {fs::path("relative/alpha"), invalid("no folder was chosen")},
      {base / "missing", invalid("no folder was chosen")},
      {base / "home", command_error(EngineErrorKind::Sandbox, "this folder cannot be the terminal's sandbox")},
      {base, command_error(EngineErrorKind::Sandbox, "this folder cannot be the terminal's sandbox")},
  };
  for (const Case& c : cases) {
    fake->script_folder(c.picked);
    auto task = open();
    EXPECT_EQ(result(task), std::unexpected(c.error)) << c.picked.value_or("(none)");
  }
  // A picker that could not be shown.
  fake->refuse_all(true);
  auto task = open();
  EXPECT_EQ(result(task), std::unexpected(invalid("no folder was chosen")));
  fake->refuse_all(false);
  // None of the refusals may leave an entry behind, since it would take one of the four places.
  EXPECT_EQ(context.registry->open_count(), 0u);

  ::unsetenv("HOME");
  auto no_home = open();
  EXPECT_EQ(result(no_home), std::unexpected(command_error(EngineErrorKind::Sandbox, "the home folder is unknown")));
  // The five cases showed five pickers. The one refused by refuse_all is not counted, and the open
  // without HOME must add none, which proves that home is checked before the person is asked.
  EXPECT_EQ(fake->shown_pickers().size(), std::size(cases)) << "a picker was shown without a home";
}

TEST_F(Workspace, AtMostFourFoldersAndTheRegistrationDecides) {
  // Leaves exactly one free place for the two opens below to compete for.
  for (const char* name : {"alpha", "beta", "gamma"}) open_now(name);
  ASSERT_EQ(context.registry->open_count(), 3u);
  // Two opens both pass the advisory count and both show a picker.
  auto first = open();
  auto second = open();
  auto p1 = fake->wait_for_picker();
  auto p2 = fake->wait_for_picker();
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  p1->answer(base / "delta");
  p2->answer(base / "epsilon");
  auto r1 = result(first);
  auto r2 = result(second);
  // Exactly one open wins. Which one is not fixed, because both tasks run at the same time, so the
  // next line takes the error from whichever lost.
  EXPECT_NE(r1.has_value(), r2.has_value());
  EXPECT_EQ(r1 ? r2.error() : r1.error(), invalid(kTooManyFolders));
  EXPECT_EQ(context.registry->open_count(), 4u);
  // With four open no picker is shown.
  const std::size_t pickers = fake->shown_pickers().size();
  auto full = open();
  EXPECT_EQ(result(full), std::unexpected(invalid(kTooManyFolders)));
  EXPECT_EQ(fake->shown_pickers().size(), pickers);
}

TEST_F(Workspace, AReloadDuringThePickerRegistersNothingAndIdsGoOn) {
  EXPECT_EQ(open_now("alpha"), 1u);
  EXPECT_EQ(workspace_close(context, 1), "null");
  // Closing an id that was never open answers just like a real close, so a repeated close is
  // harmless to the page.
  EXPECT_EQ(workspace_close(context, 99), "null");
  // Id 1 was freed by the close but is not handed out again, so a late command for the old folder
  // cannot reach the new one.
  EXPECT_EQ(open_now("beta"), 2u);

  auto task = open();
  auto picker = fake->wait_for_picker();
  ASSERT_NE(picker, nullptr);
  // The page reloads while the person chooses.
  context.page_counter->fetch_add(1);
  context.registry->clear();
  picker->answer(base / "gamma");
  // The open started while the counter was 0 and it is 1 when the answer arrives, so the choice
  // belongs to a page that no longer exists and is dropped.
  EXPECT_EQ(result(task), std::unexpected(invalid(kPageGone)));
  EXPECT_EQ(context.registry->open_count(), 0u);
  // The refused registration used no id; the ids go on after the reload.
  EXPECT_EQ(open_now("gamma"), 3u);
}

TEST_F(Workspace, GrantThroughTheDialog) {
  const std::uint32_t id = open_now("alpha");
  PageChannel page;
  auto task = grant(id, GrantMode::ReadOnly, page);
  auto dialog = fake->wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->dialog.title, "Открыть папку ассистенту?");
  EXPECT_EQ(dialog->dialog.level, dialogs::DialogLevel::Warning);
  EXPECT_EQ(dialog->dialog.parent, "main");
  EXPECT_EQ(dialog->dialog.buttons, (std::vector<std::string>{"Отклонить", "Разрешить", "Закрыть"}));
  EXPECT_EQ(dialog->dialog.message,
            "Папка: " + (base / "alpha").string() +
                "\nРежим: только чтение.\nАссистент сможет просматривать, искать и читать файлы этой папки, кроме секретов "
                "(.env, ключей и паролей). Изменять файлы и выполнять команды он не сможет.\n\nОтключить доступ можно в "
                "любой момент на панели «Файлы».");
  // A second and a third request while the dialog is open are refused.
  for (int i = 0; i < 2; ++i) {
    PageChannel other;
    auto refused = grant(id, GrantMode::Ask, other);
    EXPECT_EQ(result(refused),
              std::unexpected(command_error(EngineErrorKind::Unavailable, "the person is already being asked to open a folder")));
  }
  dialog->answer("Разрешить");
  const std::string expected = "{\"grants\":[{\"workspace\":1,\"name\":\"alpha\",\"mode\":\"read_only\"}],\"acting\":null}";
  EXPECT_EQ(result(task), expected);
  // This copy is kept to watch its flag: whoever still holds the old grant learns through it that
  // access has ended.
  auto active = context.registry->active_grant(id);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(access_revoked(active->revoked));
  // The events channel got the state at once.
  for (int i = 0; i < 1000 && page.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(page.received(), std::vector<std::string>{expected});

  // A re-grant in the other mode goes through the dialog again and flips
  // the old grant's flag.
  fake->script_answer("Разрешить");
  PageChannel second_page;
  auto regrant = grant(id, GrantMode::Ask, second_page);
  EXPECT_EQ(result(regrant), "{\"grants\":[{\"workspace\":1,\"name\":\"alpha\",\"mode\":\"ask\"}],\"acting\":null}");
  // The folder is still granted, but under a new grant. The old flag must flip so that work begun
  // in read-only mode does not carry on under it.
  EXPECT_TRUE(access_revoked(active->revoked));
  EXPECT_NE(fake->shown_dialogs().back().message.find("Режим: с подтверждением."), std::string::npos);
  EXPECT_NE(fake->shown_dialogs().back().message.find("(включая .git), не имеют доступа к сети"), std::string::npos);

  // Revoking: the state without the grant, on both channels; the flag flips.
  auto now = context.registry->active_grant(id);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(workspace_agent_revoke(context, id), "{\"grants\":[],\"acting\":null}");
  EXPECT_TRUE(access_revoked(now->revoked));
  // The first channel expects three messages: the grant, the re-grant and the revocation.
  for (int i = 0; i < 1000 && page.received().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(page.received().back(), "{\"grants\":[],\"acting\":null}");
  // Revoking an id without a grant answers the state and sends it again.
  const std::size_t before = second_page.received().size();
  EXPECT_EQ(workspace_agent_revoke(context, 42), "{\"grants\":[],\"acting\":null}");
  for (int i = 0; i < 1000 && second_page.received().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second_page.received().size(), before + 1);
}

TEST_F(Workspace, NonApprovingOutcomes) {
  const std::uint32_t id = open_now("alpha");
  const EngineError not_granted = invalid("the person did not open the folder to the assistant");
  // Only the exact label of the approving button counts, so the lower-case spelling is a refusal
  // too. Each round also shows that the previous refusal lowered the asking flag; otherwise the
  // error would be Unavailable.
  for (dialogs::DialogAnswer answer : {dialogs::DialogAnswer("Отклонить"), dialogs::DialogAnswer("Закрыть"),
                                       dialogs::DialogAnswer(std::nullopt), dialogs::DialogAnswer("разрешить")}) {
    fake->script_answer(answer);
    PageChannel page;
    auto task = grant(id, GrantMode::ReadOnly, page);
    EXPECT_EQ(result(task), std::unexpected(not_granted)) << answer.value_or("(closed)");
  }
  // A dialog that could not be shown.
  fake->refuse_all(true);
  PageChannel page;
  auto unshown = grant(id, GrantMode::ReadOnly, page);
  EXPECT_EQ(result(unshown), std::unexpected(not_granted));
  fake->refuse_all(false);
  // An id that is not open: no dialog.
  const std::size_t dialogs_shown = fake->shown_dialogs().size();
  auto missing = grant(77, GrantMode::ReadOnly, page);
  EXPECT_EQ(result(missing), std::unexpected(invalid(kNoSuchFolder)));
  EXPECT_EQ(fake->shown_dialogs().size(), dialogs_shown);

  // The page reloads while the dialog is open.
  auto reloaded = grant(id, GrantMode::ReadOnly, page);
  auto held = fake->wait_for_dialog();
  ASSERT_NE(held, nullptr);
  context.page_counter->fetch_add(1);
  held->answer("Разрешить");
  // The person approved, but the approval is checked against the page counter afterwards and does
  // not carry over to the reloaded page.
  EXPECT_EQ(result(reloaded), std::unexpected(invalid(kPageGone)));

  // The folder is closed while the dialog is open.
  auto closed = grant(id, GrantMode::ReadOnly, page);
  held = fake->wait_for_dialog();
  ASSERT_NE(held, nullptr);
  workspace_close(context, id);
  held->answer("Разрешить");
  EXPECT_EQ(result(closed), std::unexpected(invalid(kNoSuchFolder)));
  EXPECT_EQ(context.registry->grants_snapshot(), GrantsState{});
  // The same channel went to every request since the unshown dialog, and none of them may start a
  // stream.
  EXPECT_TRUE(page.received().empty());
}

TEST_F(Workspace, ADroppedGrantCommandLowersTheAskingFlag) {
  const std::uint32_t id = open_now("alpha");
  PageChannel page;
  auto task = grant(id, GrantMode::ReadOnly, page);
  auto held = fake->wait_for_dialog();
  ASSERT_NE(held, nullptr);
  // The command is destroyed while waiting for the dialog, so the flag has to be lowered by
  // cleanup and not by code that follows the answer. Waiting for the task makes sure this has
  // happened before the next request.
  task.abort();
  (void)task.wait_blocking();
  fake->script_answer("Разрешить");
  auto next = grant(id, GrantMode::ReadOnly, page);
  EXPECT_TRUE(result(next).has_value());
}

TEST(GrantsState, ExactJsonAndOrder) {
  auto registry = std::make_shared<WorkspaceRegistry>();
  // The counter and the expected value passed to insert and grant are both 0, so the reload check
  // lets every call through.
  std::atomic<std::uint64_t> page{0};
  std::vector<std::uint32_t> ids;
  // The quotes in the second name check that names are escaped in the JSON.
  for (const char* name : {"a", "docs \"q\"", "c", "d"}) {
    OpenFolder f;
    f.name = name;
    f.root = std::string("/x/") + name;
    auto r = registry->insert(std::move(f), page, 0);
    ASSERT_TRUE(r.has_value());
    ids.push_back(r->id);
  }
  // Granted in the order 4, 2: listed 2, then 4.
  ASSERT_TRUE(registry->grant(ids[3], GrantMode::Ask, page, 0).has_value());
  ASSERT_TRUE(registry->grant(ids[1], GrantMode::ReadOnly, page, 0).has_value());
  EXPECT_EQ(grants_json(registry->grants_snapshot()),
            "{\"grants\":[{\"workspace\":2,\"name\":\"docs \\\"q\\\"\",\"mode\":\"read_only\"},"
            "{\"workspace\":4,\"name\":\"d\",\"mode\":\"ask\"}],\"acting\":null}");
  // The acting id is kept apart from the grants, so revoking them all below does not clear it.
  registry->set_acting(4);
  auto flag = registry->active_grant(ids[3]);
  ASSERT_TRUE(flag.has_value());
  registry->revoke_all_grants();
  EXPECT_TRUE(access_revoked(flag->revoked));
  // The acting folder stays until its call ends.
  EXPECT_EQ(grants_json(registry->grants_snapshot()), "{\"grants\":[],\"acting\":4}");
  EXPECT_EQ(grants_json(GrantsState{}), "{\"grants\":[],\"acting\":null}");
  EXPECT_EQ(parse_grant_mode("ask"), GrantMode::Ask);
  EXPECT_EQ(parse_grant_mode("read_only"), GrantMode::ReadOnly);
  // An unknown mode gives no value instead of falling back to one of the two modes.
  EXPECT_EQ(parse_grant_mode("write"), std::nullopt);
}

}  // namespace
}  // namespace orv::workspace
