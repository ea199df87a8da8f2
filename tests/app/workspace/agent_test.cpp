// The person prompt's texts and answers, and the call executor on a real
// folder with a scripted dialog that holds each question until the test
// answers it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/workspace/agent/call.hpp"
#include "app/workspace/agent/prompt.hpp"
#include "app/workspace/agent/relay_calls.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/digest.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/dialogs/dialog_text.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/app/workspace/call_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- The preview and the dialog texts ----

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PersonPromptText, CountLines) {
  // A line break ends a line and does not open a new one, so "a" and "a\n" both count 1. The
  // dialog texts print this number.
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n", 1}, {"\n\n", 2}, {"a\r\nb\r\n", 2}};
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
}

// The preview has two limits, 30 lines and 1200 characters, and text exactly at either one is
// shown whole. Control and direction characters are spelled out so that they cannot change how the
// dialog looks; line feeds stay.
TEST(PersonPromptText, Preview) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // 93 characters in all. The first 30 lines without their last line break are 29 * 3 + 2 = 89,
  // which leaves 4 hidden: that line break, "ab" and the final one.
  const std::string thirty_one = repeat("ab\n", 31);
  // The Cyrillic letter takes two bytes in UTF-8, so its row shows that the limit counts
  // characters and not bytes.
  const std::vector<Case> cases = {
      {"empty", "", "(пустой файл)"},
      {"short", "hello\nworld\n", "hello\nworld\n"},
      {"31 lines", thirty_one,
       repeat("ab\n", 29) + "ab" + "\n[...фрагмент обрезан: показаны первые 30 из 31 строк (89 из 93 симв.), скрыто ещё симв.: 4]"},
      {"exactly 30 lines", repeat("ab\n", 30), repeat("ab\n", 30)},
      {"2000 characters", repeat("я", 2000),
       repeat("я", 1200) + "\n[...фрагмент обрезан: показаны первые 1 из 1 строк (1200 из 2000 симв.), скрыто ещё симв.: 800]"},
      {"exactly 1200 characters", repeat("x", 1200), repeat("x", 1200)},
      {"escape, CR and tab", "a\x1b[31m\r\n\tb", "a\\u{001B}[31m\\u{000D}\n\\u{0009}b"},
      {"a direction mark counts once", "\u202Eab", "\\u{202E}ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_preview(c.text, "(пустой файл)"), c.expected) << c.name;
}

TEST(PersonPromptText, Dialogs) {
  // The final flag of Write chooses between the wording for creating a file and the one for
  // replacing it. The byte count is passed in, while the line count comes from the content.
  auto dialog = approval_dialog({"/home/u/proj", ApprovalRequest::Write{"new.txt", "", 0, true}});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Создать файл?");
  EXPECT_EQ(dialog->message,
            "Папка: /home/u/proj\nАссистент создаст файл new.txt (0 байт, строк: 0).\n\nСодержимое:\n(пустой файл)");
  EXPECT_EQ(dialog->buttons, (std::vector<std::string>{"Отклонить", "Применить", "Закрыть"}));
  EXPECT_EQ(dialog->level, dialogs::DialogLevel::Warning);
  EXPECT_EQ(dialog->parent, "main");

  // The file name is escaped like the content: a direction mark in it could otherwise make the
  // name read differently from the file that is written.
  dialog = approval_dialog({"/p", ApprovalRequest::Write{"a\u202E.txt", "x\ny\n", 4, false}});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Заменить файл?");
  EXPECT_EQ(dialog->message,
            "Папка: /p\nАссистент заменит всё содержимое файла a\\u{202E}.txt (новый размер 4 байт, строк: 2).\n\n"
            "Новое содержимое:\nx\ny\n");

  // Both sides of an edit carry line and character counts. The seven characters of the old text
  // include its line break, and an empty replacement gets its own placeholder, different from the
  // one for an empty file.
  dialog = approval_dialog({"/p", ApprovalRequest::Edit{"f.txt", "старое\n", ""}});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Изменить файл?");
  EXPECT_EQ(dialog->message,
            "Папка: /p\nФайл: f.txt\n\nБыло (строк: 1, симв.: 7):\nстарое\n\n\nСтанет (строк: 0, симв.: 0):\n(пустой текст)");

  dialog = approval_dialog({"/p", ApprovalRequest::Exec{"make test", 30}});
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Выполнить команду ассистента?");
  // The command must close the message unaltered, so only the end is compared exactly; of the
  // explanation before it, one sentence is pinned.
  EXPECT_TRUE(dialog->message.ends_with("Время на выполнение: 30 с.\n\nКоманда:\nmake test")) << dialog->message;
  EXPECT_NE(dialog->message.find("может записывать любые файлы в эту папку (включая .git)"), std::string::npos);

  // Thirteen lines. File content that is too long is cut with a note, but a command is refused
  // outright, so nobody approves one they have seen only in part.
  auto refused = approval_dialog({"/p", ApprovalRequest::Exec{repeat("echo\n", 12) + "echo", 30}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, dialogs::kCommandNotShowable);
}

// ---- Asking ----

class Asking : public ::testing::Test {
 protected:
  // Stops the runtime while the prompt and the scripted dialogs are still alive, because the
  // fixture's members are destroyed only after this.
  void TearDown() override { runtime.shutdown(); }
  // Runs one question to its end on the runtime and blocks the test meanwhile. The answer must be
  // scripted beforehand, or the limit must be short, since the test cannot reply while it waits
  // here.
  Approval ask(std::shared_ptr<PersonPrompt> prompt, ApprovalRequest request, rt::Duration limit = kAskLimit) {
    auto task = runtime.spawn(ask_person_with_timeout(std::move(prompt), std::move(request), limit));
    auto done = task.wait_blocking();
    EXPECT_TRUE(done.has_value());
    // The outer result tells whether the task finished, the inner one is the person's decision.
    // The placeholder only lets the test go on after the failure recorded above.
    return done ? *done : Approval{};
  }
  static ApprovalRequest write_request() { return {"/p", ApprovalRequest::Write{"a.txt", "x", 1, true}}; }

  rt::Runtime runtime;
  std::shared_ptr<dialogs::ScriptedDialogs> fake = std::make_shared<dialogs::ScriptedDialogs>();
};

// Approval hangs on one exact button label. The other two buttons, an empty answer and a dialog
// that cannot be shown all end in the same refusal, so a fault in the dialog system never counts
// as consent.
TEST_F(Asking, OnlyApplyApproves) {
  auto prompt = std::make_shared<DialogPrompt>(fake);
  fake->script_answer("Применить");
  EXPECT_TRUE(ask(prompt, write_request()));
  for (const dialogs::DialogAnswer& answer : {dialogs::DialogAnswer("Отклонить"), dialogs::DialogAnswer("Закрыть"),
                                              dialogs::DialogAnswer()}) {
    fake->script_answer(answer);
    auto declined = ask(prompt, write_request());
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().message, kPersonDeclined);
    EXPECT_EQ(declined.error().kind, EngineErrorKind::ToolDenied);
  }
  fake->refuse_all(true);  // a dialog that cannot be shown
  EXPECT_EQ(ask(prompt, write_request()).error().message, kPersonDeclined);
}

TEST_F(Asking, NotReadyAndUnshowableCommandsAskNothing) {
  // A prompt without a dialog service answers with its own message, which sets this case apart
  // from a person who declined.
  auto not_ready = ask(std::make_shared<DialogPrompt>(nullptr), write_request());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().message, kPromptNotReady);
  // A zero-width space is invisible on screen, so the command would look like "ab" while being
  // something else. It is refused before a dialog opens.
  auto unshowable = ask(std::make_shared<DialogPrompt>(fake), {"/p", ApprovalRequest::Exec{"a\u200Bb", 30}});
  ASSERT_FALSE(unshowable);
  EXPECT_EQ(unshowable.error().message, dialogs::kCommandNotShowable);
  EXPECT_TRUE(fake->shown_dialogs().empty());
}

TEST_F(Asking, NoAnswerWithinTheBound) {
  auto prompt = std::make_shared<DialogPrompt>(fake);
  // No answer is scripted, so the dialog is held and the 50 ms limit ends the wait.
  auto late = ask(prompt, write_request(), milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, EngineErrorKind::ToolDenied);
  EXPECT_EQ(late.error().message, kNoAnswerInTime);
  // The question stays on the screen; a later answer goes nowhere.
  auto held = fake->wait_for_dialog(milliseconds(1000));
  ASSERT_TRUE(held);
  held->answer("Применить");
}

// ---- The executor ----

std::string slurp(const fs::path& path) {
  // Binary mode keeps the bytes as they are, so comparisons also cover line endings.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Executor : public CallFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only that helper. The wrapper ends the setup too, so no
    // test goes on without its folder.
    ASSERT_NO_FATAL_FAILURE(make_base("/tmp/orv-agent-call-XXXXXX"));
    grant_folder(3, base / "proj", base);
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before any call reads it.
    std::ofstream(base / "proj/notes.txt") << "one\ntwo\n";
  }
};

// The optional base is the digest of the content the caller last saw. Tests that replace an
// existing file pass it, while those that create a file leave it out.
relay::AgentCall write_call(std::string path, std::string content, std::optional<std::string> base = {}) {
  return relay::AgentCall{relay::WriteInput{std::nullopt, std::move(path), std::move(content), std::move(base)}};
}

TEST_F(Executor, ReadOnlyRefusesChangesBeforeLookingAtTheFile) {
  // Changes the grant before the first call, so the read and all four refused changes run under
  // the same mode.
  grant.mode = GrantMode::ReadOnly;
  auto read = run(relay::AgentCall{relay::PathInput{std::nullopt, "notes.txt"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<FileContent>(*read).content, "one\ntwo\n");
  // A path that would fail any file rule still gets the read-only answer.
  for (auto call : {write_call("notes.txt", "x"), write_call("../../etc/passwd", "x"),
                    relay::AgentCall{relay::EditInput{std::nullopt, "notes.txt", "", "one", "1"}},
                    relay::AgentCall{relay::ExecInput{std::nullopt, "true", std::nullopt}}}) {
    auto refused = run(std::move(call));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kReadOnlyGrant);
    EXPECT_EQ(refused.error().kind, EngineErrorKind::ToolDenied);
  }
  // The refusals must come before the question as well: nobody is asked to approve something the
  // grant rules out.
  EXPECT_TRUE(fake->shown_dialogs().empty());
  EXPECT_EQ(slurp(base / "proj/notes.txt"), "one\ntwo\n");
}

TEST_F(Executor, AChangeIsAppliedOnlyAfterApproval) {
  // The same write is tried twice, first declined and then approved, so the answer is the only
  // difference between no file and a created one.
  fake->script_answer("Отклонить");
  auto declined = run(write_call("new.txt", "fresh"));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message, kPersonDeclined);
  EXPECT_FALSE(fs::exists(base / "proj/new.txt"));

  fake->script_answer("Применить");
  auto written = run(write_call("new.txt", "fresh"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(std::get<Written>(*written).created);
  EXPECT_EQ(slurp(base / "proj/new.txt"), "fresh");
  const auto shown = fake->shown_dialogs();
  // The declined question counts too, so the approved one is at index 1.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Создать файл?");
  EXPECT_EQ(shown[1].message, "Папка: " + (base / "proj").string() +
                                  "\nАссистент создаст файл new.txt (5 байт, строк: 1).\n\nСодержимое:\nfresh");

  fake->script_answer("Применить");
  // An edit names the digest of the whole current file, the text to find and its replacement:
  // "two" becomes "2" and the first line stays.
  auto edited = run(relay::AgentCall{relay::EditInput{std::nullopt, "notes.txt", sha256_hex("one\ntwo\n"), "two", "2"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(slurp(base / "proj/notes.txt"), "one\n2\n");
  EXPECT_EQ(fake->shown_dialogs().back().title, "Изменить файл?");
}

TEST_F(Executor, AFailedPrepareAsksNothing) {
  // The digest belongs to other content, so the call fails while it is being prepared. A person
  // who is asked can therefore rely on the file having matched at that moment.
  auto stale = run(write_call("notes.txt", "x", sha256_hex("something else")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kChangedSinceRead);
  EXPECT_TRUE(fake->shown_dialogs().empty());
}

// What was checked before the question may no longer hold when the answer comes. Both halves let
// the call reach its dialog, change the situation, and then approve.
TEST_F(Executor, ARevokeOrAChangeDuringTheQuestionWritesNothing) {
  // Runs in the background, since the test has to act while the question is open. The digest is
  // right at this point, so the first check passes.
  auto task = start(write_call("notes.txt", "replaced", sha256_hex("one\ntwo\n")));
  auto held = fake->wait_for_dialog();
  ASSERT_TRUE(held);
  // The file changes after the dialog has appeared but before the approval, so only a second
  // digest check after the answer can notice it. The person's own text must survive.
  std::ofstream(base / "proj/notes.txt") << "edited by the person\n";
  held->answer("Применить");
  auto changed = task.wait_blocking();
  // The task itself has to finish normally and carry a refusal inside; an aborted task would fail
  // the first half of the condition.
  ASSERT_TRUE(changed && !*changed);
  EXPECT_EQ(changed->error().message, kChangedSinceRead);
  EXPECT_EQ(slurp(base / "proj/notes.txt"), "edited by the person\n");

  task = start(write_call("other.txt", "x"));
  held = fake->wait_for_dialog();
  ASSERT_TRUE(held);
  // Sent before the answer, so the approval arrives at a call whose access is already gone. This
  // half comes last because the test does not take the revocation back.
  revoked_tx.send(true);
  held->answer("Применить");
  auto revoked = task.wait_blocking();
  ASSERT_TRUE(revoked && !*revoked);
  EXPECT_EQ(revoked->error().message, kAccessRevoked);
  EXPECT_FALSE(fs::exists(base / "proj/other.txt"));
}

TEST_F(Executor, ADroppedCallNeverApplies) {
  auto task = start(write_call("dropped.txt", "x"));
  auto held = fake->wait_for_dialog();
  ASSERT_TRUE(held);
  // The wait that follows makes sure the task is over before the answer is given; otherwise the
  // approval could race with the abort.
  task.abort();
  (void)task.wait_blocking();
  held->answer("Применить");  // the call has ended: nothing is left to apply it
  EXPECT_FALSE(fs::exists(base / "proj/dropped.txt"));
}

TEST_F(Executor, ListsAndSearches) {
  // An empty path stands for the granted folder itself.
  auto listing = run(relay::AgentCall{relay::ListInput{std::nullopt, ""}});
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(std::get<Listing>(*listing).entries.size(), 1u);
  EXPECT_EQ(std::get<Listing>(*listing).entries[0].name, "notes.txt");
  auto found = run(relay::AgentCall{relay::SearchInput{std::nullopt, "two", relay::SearchMode::Text}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(std::get<SearchResult>(*found).hits.size(), 1u);
  // Lines are counted from 1: "two" is the second line of notes.txt.
  EXPECT_EQ(std::get<SearchResult>(*found).hits[0].line, 2u);
}

// ---- Picking the folder of a call ----

TEST(PickGrant, ByNameAloneOrNotAtAll) {
  WorkspaceRegistry registry(4);
  std::atomic<std::uint64_t> page{0};
  // Opens a folder without granting it. The root need not exist, because picking a grant consults
  // the registry and not the disk.
  auto open = [&](const char* name) {
    OpenFolder folder;
    folder.name = name;
    folder.root = "/nowhere";
    return registry.insert(std::move(folder), page, 0)->id;
  };
  EXPECT_EQ(pick_grant(registry, std::nullopt).error().message, kNoFolderGranted);
  // Ids 2 and 10 granted: the list is sorted as text, so 10 comes first.
  for (std::uint32_t id = open("x"); id < 10; id = open("x")) {
    // Closes every folder but 2, and the loop stops with 10 still open. This needs ids that keep
    // growing: if closed ones were handed out again, 10 would never be reached.
    if (id != 2) registry.close(id);
  }
  ASSERT_TRUE(registry.grant(2, GrantMode::Ask, page, 0));
  EXPECT_EQ(pick_grant(registry, 3).error().message, kFolderNotGranted);
  // Folder 10 is open but not granted yet, so it is no candidate and 2 can be picked without being
  // named.
  EXPECT_EQ(pick_grant(registry, std::nullopt)->folder->id, 2u);
  ASSERT_TRUE(registry.grant(10, GrantMode::ReadOnly, page, 0));
  auto several = pick_grant(registry, std::nullopt);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().kind, EngineErrorKind::InvalidRequest);
  // With two grants the call is refused instead of guessing, and the message lists the ids to
  // choose from. "10" sorts before "2" because the character '1' comes before '2'.
  EXPECT_EQ(several.error().message, std::string(kSeveralFolders) + "10 (x), 2 (x)");
  // Naming the folder settles the choice, and the result carries that folder's own mode.
  EXPECT_EQ(pick_grant(registry, 10)->mode, GrantMode::ReadOnly);
}

}  // namespace
}  // namespace orv::workspace
