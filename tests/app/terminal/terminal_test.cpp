// Terminals on a real pty, with a real shell in the real sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/terminal/registry.hpp"
#include "local-providers/core/base64.hpp"
#include "tests/process/helpers.hpp"
#include "tests/support/proc_probes.hpp"

namespace orv::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::entries;

// Collects a terminal's events and the bytes of its output.
class Events {
 public:
  // The sink keeps `this`, so the object must outlive the terminal that reports to it. Events may
  // come from another thread, hence the lock around all of the bookkeeping.
  EventSink sink() {
    return [this](std::string json) {
      std::lock_guard guard(lock_);
      events_.push_back(json);
      const std::string head = R"({"kind":"output","data":")";
      if (json.starts_with(head)) {
        auto bytes = base64_decode(std::string_view(json).substr(head.size(), json.size() - head.size() - 2));
        // Output is joined across events, so a text split between two chunks is still found.
        if (bytes) output_.append(bytes->begin(), bytes->end());
      } else if (json == exit_event()) {
        // Counted rather than flagged, so that a test can tell a single exit from a repeated one.
        ++exits_;
      }
      changed_.notify_all();
    };
  }
  // Searches everything since the terminal opened, not just new output. A text that already
  // appeared matches at once, so each wait needs a mark of its own.
  bool wait_for_output(const std::string& text) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return output_.find(text) != std::string::npos; });
  }
  bool wait_for_exit() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return exits_ > 0; });
  }
  int exits() {
    std::lock_guard guard(lock_);
    return exits_;
  }
  // Gives a copy, so a test can go through it without the lock while more events arrive.
  std::vector<std::string> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string output_;
  int exits_ = 0;
};

// Opens no terminal itself. Each test has its own registry and closes what it opened, since
// TearDown only removes the folders.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto network = process::test::user_network({});
    if (!network.available) GTEST_SKIP() << "a terminal's sandbox needs its network here: " << network.refusal;
    base_ = process::test::fresh_folder("terminal");
    fs::create_directories(base_ / "home/project");
    config_.launcher = process::test::kExe;
    config_.home = base_ / "home";
    config_.shell = "/bin/sh";
    config_.scratch_root = base_ / "scratch";
    // A mix for EnvironmentOfTheShell: ORVESTA_X and the D-Bus address must not reach the shell,
    // TERM must be replaced, and KEEP must pass through unchanged.
    config_.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", config_.home.string()}, {"ORVESTA_X", "secret"},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus"}, {"KEEP", "kept"}, {"TERM", "dumb"}};
    folder_ = base_ / "home/project";
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  // `asking` is the page count at the time of the request. The open is refused if `pages_` holds
  // another value by the time the terminal is to be registered.
  Result<OpenedTerminal> open(TerminalRegistry& registry, Events& events, std::uint64_t asking = 0) {
    return open_terminal(registry, config_, folder_, {24, 80}, std::nullopt, events.sink(), pages_, asking);
  }

  fs::path base_, folder_;
  TerminalConfig config_;
  PageCounter pages_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(Terminal, ShellRunsOnThePtyAndEndsWithOneExit) {
  TerminalRegistry registry;
  Events events;
  auto opened = open(registry, events);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->id, 1u);
  EXPECT_EQ(opened->folder, fs::canonical(folder_));
  // What is typed is echoed back: each mark is one the shell computes.
  ASSERT_TRUE(registry.write(1, "echo hi$((1+1)); pwd\n"));
  EXPECT_TRUE(events.wait_for_output("hi2"));
  EXPECT_TRUE(events.wait_for_output(fs::canonical(folder_).string()));

  // The size reaches the shell's terminal, and the shell owns it.
  ASSERT_TRUE(registry.resize(1, {30, 100}));
  // Opening /dev/tty works only for a process with a controlling terminal, so the second mark
  // shows that the pty is the shell's own.
  ASSERT_TRUE(registry.write(1, "stty size; : < /dev/tty && echo own-$((1))tty\n"));
  EXPECT_TRUE(events.wait_for_output("30 100"));
  EXPECT_TRUE(events.wait_for_output("own-1tty"));

  // Every event is one of the two forms, each output at most one chunk.
  for (const auto& e : events.events()) {
    if (e == exit_event()) continue;
    ASSERT_TRUE(e.starts_with(R"({"kind":"output","data":")")) << e;
    // 27 is the 25 characters before the data plus the closing quote and brace. Base64 turns every
    // started group of 3 bytes into 4 characters: for 4 bytes, (4 + 2) / 3 * 4 = 8.
    EXPECT_LE(e.size(), 27 + (kOutputChunk + 2) / 3 * 4);
  }

  ASSERT_TRUE(registry.write(1, "exit\n"));
  ASSERT_TRUE(events.wait_for_exit());
  // The terminal stays registered until it is closed; its input has gone.
  EXPECT_EQ(registry.size(), 1u);
  auto after = registry.write(1, "echo late\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "the shell has gone");
  // The shell has ended, but its scratch entry lasts as long as the registration.
  EXPECT_EQ(entries(config_.scratch_root), 1u);
  // Closing twice must be harmless: the second call finds no terminal and sends no further exit.
  registry.remove_and_close(1);
  registry.remove_and_close(1);
  EXPECT_EQ(events.exits(), 1);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(entries(config_.scratch_root), 0u);
  EXPECT_EQ(registry.write(1, "x").error().message, "no such terminal");
  EXPECT_EQ(registry.resize(1, {24, 80}).error().message, "no such terminal");
}

TEST_F(Terminal, EnvironmentOfTheShell) {
  TerminalRegistry registry;
  Events events;
  auto opened = open(registry, events);
  ASSERT_TRUE(opened) << opened.error().message;
  // ${NAME-none} prints "none" only for an unset variable; one that is set but empty would print
  // nothing. COLORTERM is not in the configured environment, so its value has to come from the
  // opening itself.
  ASSERT_TRUE(registry.write(1, "echo \"[${ORVESTA_X-none}|$TERM|$COLORTERM|$KEEP|${DBUS_SESSION_BUS_ADDRESS-none}]\";"
                                " test \"$TMPDIR\" = \"$TMP\" && test \"$TMP\" = \"$TEMP\" && touch \"$TMPDIR/made\" && echo "
                                "tmp-$((1))ok; echo x > in-folder && echo folder-$((2))ok\n"));
  EXPECT_TRUE(events.wait_for_output("[none|xterm-256color|truecolor|kept|none]"));
  EXPECT_TRUE(events.wait_for_output("tmp-1ok"));
  EXPECT_TRUE(events.wait_for_output("folder-2ok"));
  EXPECT_TRUE(fs::exists(folder_ / "in-folder"));
  // `registry` is declared before `events` and would be destroyed after it. Closing here ends the
  // use of the sink while its target still exists.
  registry.close_all();
}

TEST_F(Terminal, ShellThatDoesNotReadFillsTheQueue) {
  // A small queue, so that the loop below fills it soon.
  config_.input_capacity = 16;
  TerminalRegistry registry;
  Events events;
  ASSERT_TRUE(open(registry, events));
  // In canonical mode the terminal drops the excess of an overlong line instead of holding the
  // writer up. With -icanon the unread bytes pile up until the pty is full, and then the queue
  // fills.
  ASSERT_TRUE(registry.write(1, "stty -icanon; sleep 1000\n"));
  const std::string line(1024, 'a');
  std::optional<EngineError> refused;
  // Stops at the first refusal. The 400 rounds, 409600 bytes in all, only keep a missing refusal
  // from looping for ever.
  for (int i = 0; i < 400 && !refused; ++i) {
    auto put = registry.write(1, line);
    if (!put) refused = put.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "the shell is not reading its input");
  EXPECT_EQ(refused->kind, EngineErrorKind::Unavailable);
  registry.close_all();  // a writer blocked on the full pty still ends
  EXPECT_EQ(events.exits(), 1);
}

TEST_F(Terminal, InputLimitCountsBytes) {
  TerminalRegistry registry;
  Events events;
  ASSERT_TRUE(open(registry, events));
  // The shell's cat reads everything, so a refusal below comes from the length and not from a full
  // queue.
  ASSERT_TRUE(registry.write(1, "stty raw -echo; cat > /dev/null\n"));
  struct Case {
    std::string data;
    bool ok;
  };
  // 32768 characters of two bytes make exactly the allowed 65536 bytes. One more gives 65538
  // bytes, which is refused although it is only 32769 characters.
  std::string two_byte_32768;
  for (int i = 0; i < 32768; ++i) two_byte_32768 += "\xd0\xb6";
  const std::vector<Case> cases{{std::string(65536, 'a'), true},
                                {std::string(65537, 'a'), false},
                                {two_byte_32768, true},
                                {two_byte_32768 + "\xd0\xb6", false},
                                {"", true}};
  for (const auto& c : cases) {
    auto put = registry.write(1, c.data);
    EXPECT_EQ(put.has_value(), c.ok) << c.data.size();
    if (!c.ok) {
      EXPECT_EQ(put.error().message, "the input is too long");
    }
  }
  registry.close_all();
}

TEST_F(Terminal, RefusedOpensLeaveNothingBehind) {
  TerminalRegistry registry;
  Events events;
  // The home folder and its ancestors are refused before a shell starts.
  for (const fs::path& folder : {config_.home, config_.home.parent_path(), fs::path("/")}) {
    auto opened = open_terminal(registry, config_, folder, {24, 80}, std::nullopt, events.sink(), pages_, 0);
    ASSERT_FALSE(opened) << folder;
    EXPECT_EQ(opened.error().message, "this folder cannot be the terminal's sandbox");
  }
  // Not even an exit event came, which bears out that no shell was started for these folders.
  EXPECT_TRUE(events.events().empty());
  // A page load since the page asked: the shell that started is closed again.
  pages_->store(1);
  auto stale = open(registry, events, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "the page that asked for this terminal is gone");
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(entries(config_.scratch_root), 0u);
}

TEST_F(Terminal, RacingOpensPastTheLimit) {
  TerminalRegistry registry(2);
  // Created at full size, because an Events holds a mutex and cannot be moved. Each thread then
  // writes only to its own slot of both vectors.
  std::vector<Events> events(3);
  std::vector<std::optional<Result<OpenedTerminal>>> results(3);
  {
    // The inner block ends by joining the threads, so all three results are there before they are
    // read.
    std::vector<std::jthread> openers;
    for (int i = 0; i < 3; ++i) openers.emplace_back([&, i] { results[i] = open(registry, events[i]); });
  }
  int refused = 0;
  std::vector<std::uint32_t> ids;
  for (auto& r : results) {
    if (*r) {
      ids.push_back((*r)->id);
    } else {
      ++refused;
      EXPECT_EQ(r->error().message, "too many terminals are open");
    }
  }
  // Which open loses depends on timing, so the test counts the refusals and sorts the ids instead
  // of expecting an order.
  EXPECT_EQ(refused, 1);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(entries(config_.scratch_root), 2u);
  EXPECT_EQ(registry.check_room().error().message, "too many terminals are open");

  // Closing all (a page load) frees the room; ids go on counting.
  registry.close_all();
  EXPECT_EQ(entries(config_.scratch_root), 0u);
  Events more;
  auto next = open(registry, more);
  ASSERT_TRUE(next) << next.error().message;
  // The refused open used up no id: after 1 and 2 comes 3.
  EXPECT_EQ(next->id, 3u);
  registry.close_all();
}

TEST(TerminalSizes, Bounds) {
  struct Case {
    std::uint16_t rows, cols;
    bool ok;
  };
  // The first two cases are the corners of the allowed range, 2 to 500 rows by 2 to 1000 columns.
  // Each of the others breaks one bound only, so a failure points to that bound.
  for (const Case c : {Case{2, 2, true}, Case{500, 1000, true}, Case{0, 80, false}, Case{1, 80, false},
                       Case{501, 80, false}, Case{24, 1001, false}, Case{24, 0, false}, Case{24, 1, false}}) {
    EXPECT_EQ(size_in_range({c.rows, c.cols}), c.ok) << c.rows << "x" << c.cols;
  }
}

}  // namespace
}  // namespace orv::terminal
