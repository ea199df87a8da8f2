// Running a command from an answer through the real command handler: the
// dialog the person sees, what a refusal leaves, and the run itself with the
// real launcher, a real shell and a real pty.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>

#include "app/commands/dispatch.hpp"
#include "orv/app_settings.hpp"
#include "app/terminal/run.hpp"
#include "local-providers/core/base64.hpp"
#include "platform/dialogs/scripted_dialogs.hpp"
#include "tests/process/helpers.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entries;

// A command's result as its resolver reported it. `json` stays unparsed text, so a comparison is
// byte for byte and also fixes the order of the keys.
struct Answer {
  bool ok = false;
  std::string json;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << (a.ok ? "ok " : "error ") << a.json; }

// Joins the parts without escaping, so `kind` and `message` must hold nothing that JSON would
// escape, such as a quote or a backslash.
Answer error(std::string_view kind, std::string_view message) {
  return {false, R"({"kind":")" + std::string(kind) + R"(","message":")" + std::string(message) + "\"}"};
}

// The processes this test process started and that still run.
std::size_t children() {
  // Linux lists a child under the thread that started it, so the lists of all threads are added
  // up. An error while opening or advancing the directory ends the walk with the count so far.
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    std::string pid;
    while (in >> pid) ++n;
  }
  return n;
}

// Terminal 1 is already open in `folder_` when a test body starts, so a run can name it with `of`
// = 1. Commands go through the real invoke handler; the dialogs are scripted.
class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto network = process::test::user_network({});
    // The skip returns from SetUp with `base_` still empty, which TearDown checks before it
    // removes anything.
    if (!network.available) GTEST_SKIP() << "a terminal's sandbox needs its network here: " << network.refusal;
    base_ = process::test::fresh_folder("run");
    // The folder's name would read backwards without the escape.
    folder_ = base_ / "home" / "proj\u202Egnp.sh";
    fs::create_directories(folder_);
    auto config = std::make_shared<terminal::TerminalConfig>();
    config->launcher = process::test::kExe;
    config->home = base_ / "home";
    config->shell = "/bin/sh";
    config->scratch_root = base_ / "scratch";
    config->environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", config->home.string()}};
    config_ = config;
    state_->terminal_config = config;
    state_->dialogs = fake_;
    // Opened directly, not by a command, and with a sink that drops its events. `events_`
    // therefore holds only what the channels of the tests' own commands receive.
    auto of = terminal::open_terminal(*state_->terminals, *config, folder_, {24, 80}, std::nullopt,
                                      [](std::string) {}, state_->page_counter, 0);
    ASSERT_TRUE(of) << of.error().message;
    ASSERT_EQ(of->id, 1u);
  }
  void TearDown() override {
    // The folder goes last: the shells' working folder and their scratch entries lie under
    // `base_`, so the runtime and the terminals are shut down before it is removed.
    runtime_.shutdown();
    state_->terminals->close_all();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // Returns while the command may still be waiting for its dialog, so that a test can act in
  // between. `args` must be valid JSON, since the parse result is used unchecked. The promise is
  // shared with the resolver, which can outlive this call, and may be set once only.
  std::future<Answer> call_async(std::string name, std::string_view args,
                                 std::string url = "https://" + std::string(app_build::kChatHost) + "/") {
    auto promise = std::make_shared<std::promise<Answer>>();
    webview::CommandCall c;
    c.name = std::move(name);
    c.args = *json::parse_strict(args);
    c.caller = webview::Caller{.window_label = "main", .webview_label = "main", .url = std::move(url), .document = 1};
    c.resolver = webview::Resolver([promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
    // Files each event under its channel's id, which is how a test tells two runs apart. The
    // callback keeps `this`, so it must not fire after the fixture is gone.
    c.channel = [this](std::uint64_t id) {
      return webview::Channel(id, [this, id](std::string json) {
        std::lock_guard lock(mutex_);
        events_[id].push_back(std::move(json));
        changed_.notify_all();
        return true;
      });
    };
    auto handler = make_invoke_handler(runtime_, [this] { return state_; });
    auto future = promise->get_future();
    EXPECT_TRUE(handler(c));
    return future;
  }
  // Blocks until the command is answered. A run whose dialog the test answers by hand needs
  // call_async() instead, or the test would never get to the answer.
  Answer call(std::string name, std::string_view args, std::string url = "https://" + std::string(app_build::kChatHost) + "/") {
    return call_async(std::move(name), args, std::move(url)).get();
  }
  // A run of `command` with its events on channel `channel`.
  static std::string run_args(std::string_view command_json, int channel, int rows = 24, int of = 1) {
    // `command_json` is pasted in as it stands, so it must be a complete JSON string with its own
    // quotes and escapes.
    return R"({"of":)" + std::to_string(of) + R"(,"command":)" + std::string(command_json) + R"(,"rows":)" +
           std::to_string(rows) + R"(,"cols":80,"output":{"__orvesta_channel__":)" + std::to_string(channel) + "}}";
  }
  // The bytes of every output event on the channel so far, and whether it ended.
  std::pair<std::string, bool> output_of(std::uint64_t channel) {
    // Takes no lock itself: wait_for_exit() calls it from its predicate with `mutex_` held, and a
    // std::mutex cannot be locked twice by one thread.
    std::string bytes;
    bool exited = false;
    const std::string head = R"({"kind":"output","data":")";
    for (const auto& e : events_[channel]) {
      if (e == terminal::exit_event()) {
        exited = true;
      } else if (e.starts_with(head)) {
        // Cuts out the base64 between the 25 characters of `head` and the closing quote and brace.
        // An event carrying "aGk=" is 31 characters long: 31 - 25 - 2 leaves 4, which decode to
        // "hi".
        auto decoded = base64_decode(std::string_view(e).substr(head.size(), e.size() - head.size() - 2));
        if (decoded) bytes.append(decoded->begin(), decoded->end());
      }
    }
    return {bytes, exited};
  }
  // An exit that came before the call counts too, as the predicate is tested before the first
  // wait. Gives false after 20 seconds.
  bool wait_for_exit(std::uint64_t channel) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return output_of(channel).second; });
  }

  fs::path base_, folder_;
  std::shared_ptr<const terminal::TerminalConfig> config_;
  rt::Runtime runtime_;
  std::shared_ptr<dialogs::ScriptedDialogs> fake_ = std::make_shared<dialogs::ScriptedDialogs>();
  std::shared_ptr<shell::ShellState> state_ = std::make_shared<shell::ShellState>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<std::string>> events_;
};

TEST_F(TerminalRun, RefusedBeforeAnyDialog) {
  struct Case {
    std::string args;
    Answer answer;
    std::string url = "https://" + std::string(app_build::kChatHost) + "/";
  };
  const std::vector<Case> cases{
      {run_args(R"("ls")", 5), error("invalid_request", "this page may not use the desktop app"), "https://example.org/"},
      {run_args(R"("ls")", 5, 1), error("invalid_request", "the terminal size is out of range")},
      {run_args(R"("ls")", 5, 501), error("invalid_request", "the terminal size is out of range")},
      // Commands that could show something other than what runs.
      {run_args(R"("echo \u202Eabc")", 5), error("invalid_request", "this command cannot be shown in full as it would run")},
      {run_args(R"("ls\n\nrm -rf x")", 5), error("invalid_request", "this command cannot be shown in full as it would run")},
      {run_args(R"("ls        ; rm x")", 5), error("invalid_request", "this command cannot be shown in full as it would run")},
      {run_args(R"("ls")", 5, 24, 9), error("invalid_request", "no such terminal")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("terminal_run", c.args, c.url), c.answer) << c.args;
  // Checked once after the loop, so it covers every case above: none of them got as far as asking
  // the person.
  EXPECT_TRUE(fake_->shown_dialogs().empty());
  EXPECT_EQ(state_->terminals->size(), 1u);
}

TEST_F(TerminalRun, NotConfirmedStartsNothing) {
  const std::size_t processes = children();
  ASSERT_GE(processes, 1u);  // the shell of terminal 1
  // An open terminal has one entry under the scratch root. This one belongs to terminal 1; a
  // second would mean that a run had started.
  ASSERT_EQ(entries(config_->scratch_root), 1u);
  // One answer for each of the three calls in the loop. Declining, the close button and a
  // dismissed dialog all give a successful null, not an error.
  fake_->script_answer("Отклонить");
  fake_->script_answer("Закрыть");
  fake_->script_answer(std::nullopt);  // closed with the close box or Escape
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("terminal_run", run_args(R"("touch made")", 5)), (Answer{true, "null"}));
  fake_->refuse_all(true);  // a dialog that could not be shown
  EXPECT_EQ(call("terminal_run", run_args(R"("touch made")", 5)), (Answer{true, "null"}));
  fake_->refuse_all(false);
  // Only the state lets go of the service; `fake_` still holds it, so its record of shown dialogs
  // can be read below.
  state_->dialogs.reset();  // no dialog service at all
  EXPECT_EQ(call("terminal_run", run_args(R"("touch made")", 5)), (Answer{true, "null"}));

  EXPECT_EQ(fake_->shown_dialogs().size(), 3u);  // the refused one was never on screen
  EXPECT_EQ(state_->terminals->size(), 1u);
  EXPECT_EQ(entries(config_->scratch_root), 1u);
  EXPECT_EQ(children(), processes);
  EXPECT_FALSE(fs::exists(folder_ / "made"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(TerminalRun, ConfirmedRunsInTheFolderOfAClosedTerminal) {
  // The same command as the JSON string in the next statement, with the escapes resolved. The two
  // must be changed together, as the dialog is compared with this one.
  const std::string command = "pwd; echo \"ran-$((6*7))\"; touch made";
  auto answer = call_async("terminal_run", run_args(R"("pwd; echo \"ran-$((6*7))\"; touch made")", 5));
  auto held = fake_->wait_for_dialog();
  ASSERT_TRUE(held);
  const std::string canonical = fs::canonical(folder_).string();
  std::string shown_folder = canonical;
  // The dialog has to spell the direction override out. Left raw, "proj", the override and
  // "gnp.sh" would be displayed as "projhs.png". The replacement expects the character to be
  // there: replace() throws if find() gives npos.
  shown_folder.replace(shown_folder.find("\u202E"), std::string("\u202E").size(), "\\u{202E}");
  EXPECT_EQ(held->dialog.title, "Выполнить команду из ответа?");
  EXPECT_EQ(held->dialog.message,
            "Папка: " + shown_folder +
                "\nЗаписывать файлы команда сможет только в этой папке. Программы, которые она откроет через систему "
                "(например, командой open), работают вне песочницы.\n\nКоманда:\n" +
                command);
  EXPECT_EQ(held->dialog.buttons, (std::vector<std::string>{"Отклонить", "Применить", "Закрыть"}));
  EXPECT_EQ(held->dialog.level, dialogs::DialogLevel::Warning);
  EXPECT_EQ(held->dialog.parent, "main");

  // The terminal the run came from goes while the person reads.
  EXPECT_EQ(call("terminal_close", R"({"id":1})"), (Answer{true, "null"}));
  // Terminal 1 is gone before the confirmation, so the run below succeeds only if it does not need
  // to find that terminal again.
  EXPECT_EQ(state_->terminals->size(), 0u);
  held->answer("Применить");
  EXPECT_EQ(answer.get(), (Answer{true, "2"}));

  // The shell ran exactly the command, in that folder, and ended with it;
  // the terminal stays registered until it is closed.
  ASSERT_TRUE(wait_for_exit(5));
  // Read only after the exit was seen, so the checks rely on all output arriving ahead of the exit
  // event.
  std::string output;
  {
    std::lock_guard lock(mutex_);
    output = output_of(5).first;
  }
  // The pty turns the newline that pwd prints into "\r\n", hence the ending searched for.
  EXPECT_NE(output.find(canonical + "\r\n"), std::string::npos) << output;
  EXPECT_NE(output.find("ran-42"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(folder_ / "made"));
  EXPECT_EQ(state_->terminals->size(), 1u);
  // An ended shell is told apart from an unknown id: until terminal 2 is closed, the answer is
  // "unavailable" and not "no such terminal".
  EXPECT_EQ(call("terminal_write", R"({"id":2,"data":"x"})"), error("unavailable", "the shell has gone"));
  EXPECT_EQ(call("terminal_close", R"({"id":2})"), (Answer{true, "null"}));
  EXPECT_EQ(entries(config_->scratch_root), 0u);
}

TEST_F(TerminalRun, PageReloadedDuringTheDialog) {
  auto answer = call_async("terminal_run", run_args(R"("touch made")", 5));
  auto held = fake_->wait_for_dialog();
  ASSERT_TRUE(held);
  // Stands in for a page load. It must follow wait_for_dialog(): by then the request has noted the
  // old count, and the confirmation finds a different one. Only the counter moves, so terminal 1
  // stays open.
  state_->page_counter->fetch_add(1);
  held->answer("Применить");
  EXPECT_EQ(answer.get(), error("invalid_request", "the page that asked has gone"));
  EXPECT_EQ(state_->terminals->size(), 1u);
  EXPECT_EQ(entries(config_->scratch_root), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "made"));
}

// With room for one more, two dialogs may show; the second confirmed run is
// refused at registration, after its shell started, and leaves nothing.
TEST_F(TerminalRun, TwoConfirmedRunsForTheLastPlace) {
  // `of` keeps the old registry's terminals until clear() below lets them go; otherwise their
  // scratch entries would upset the count at the end. The new registry numbers from 1 again, which
  // the default `of` of run_args() needs.
  auto of = state_->terminals->take_all();
  state_->terminals = std::make_shared<terminal::TerminalRegistry>(2);
  ASSERT_TRUE(terminal::open_terminal(*state_->terminals, *config_, folder_, {24, 80}, std::nullopt, [](std::string) {},
                                      state_->page_counter, 0));
  of.clear();
  auto first = call_async("terminal_run", run_args(R"("sleep 1000")", 5));
  auto second = call_async("terminal_run", run_args(R"("sleep 1001")", 6));
  // Both dialogs must be up before either is answered. That shows both requests got past the early
  // checks while one of the two places was still free.
  auto one = fake_->wait_for_dialog(), two = fake_->wait_for_dialog();
  ASSERT_TRUE(one && two);
  // The two tasks may reach their dialogs in either order.
  if (!one->dialog.message.ends_with("sleep 1000")) std::swap(one, two);
  // Waiting for the first answer before confirming the second settles who gets the last place:
  // channel 5 wins and channel 6 is refused.
  one->answer("Применить");
  const Answer a = first.get();
  two->answer("Применить");
  const Answer b = second.get();
  EXPECT_EQ(a, (Answer{true, "2"}));
  EXPECT_EQ(b, error("invalid_request", "too many terminals are open"));
  EXPECT_EQ(state_->terminals->size(), 2u);
  EXPECT_EQ(entries(config_->scratch_root), 2u);
  // The refused one's shell was started and closed again.
  ASSERT_TRUE(wait_for_exit(6));
  // The accepted run still sleeps, so the refusal of the other one did not end it.
  EXPECT_FALSE(output_of(5).second);
}

}  // namespace
}  // namespace orv::commands
