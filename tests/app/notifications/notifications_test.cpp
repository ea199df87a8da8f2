// The page's notification texts, and libnotify against a recording
// notification server on a private session bus.
#include "app/notifications/notifications.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

// GLib and libnotify keep process-lifetime allocations (the bus connection,
// type data) that they never free.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its plain C name, hence the extern "C". Each line hides
  // leaks whose stack matches the given library; leaks elsewhere are still reported.
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libnotify\nleak:libdbus\n";
}

namespace orv::notifications {
namespace {

using namespace std::chrono_literals;

// n counts pieces and not bytes: 120 times "ж" is 240 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(CleanNotificationText, LimitsAndCleaning) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::optional<std::string> expected;
  };
  const std::string cyrillic_120 = repeat("ж", 120);
  // The title limit counts characters, as 120 Cyrillic letters pass although they take 240 bytes.
  // Text that is too long gives nullopt and is not cut, while text with nothing left after
  // trimming gives an empty string. The character limit applies after trimming, but the last row,
  // 1 + 8192 = 8193 bytes, is refused although one letter would remain. Each control character
  // inside becomes a space. The literal with \x1b is split because the following c would otherwise
  // be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"120 Cyrillic letters", cyrillic_120, kTitleLimit, cyrillic_120},
      {"121 Cyrillic letters", cyrillic_120 + "ж", kTitleLimit, std::nullopt},
      {"blanks and tabs only", " \t \t ", kTitleLimit, ""},
      {"line break inside", "до\nпосле", kTitleLimit, "до после"},
      {"breaks, controls and Unicode spaces at the ends", "\n\u00a0\x01 текст \u2003\r\n\x7f", kTitleLimit, "текст"},
      {"control characters inside", "a\tb\x1b" "c\u0085d", kBodyLimit, "a b c d"},
      {"trimmed text within the limit", "  " + repeat("x", 10) + "  ", 10, repeat("x", 10)},
      {"8192 bytes", repeat("x", 8192), 8192, repeat("x", 8192)},
      {"8193 bytes that trimming would make short", "x" + repeat(" ", 8192), kBodyLimit, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_notification_text(c.text, c.limit), c.expected) << c.name;
  }
}

// A private session bus and the fake server on it, for the whole suite.
class NotificationServer : public ::testing::Test {
 protected:
  // -1 marks that no daemon was started. It must not reach kill, where -1 addresses every process
  // the user may signal.
  static inline pid_t bus_pid = -1;
  static inline std::string record;

  static void SetUpTestSuite() {
    int out[2];
    // With O_CLOEXEC the pipe's own descriptors vanish in the child at exec, while the copy that
    // dup2 makes as standard output survives.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    bus_pid = ::fork();
    if (bus_pid == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    // The daemon prints its address as one line. If it could not be started, the pipe closes with
    // nothing read and the address is empty. The variable is set before any test runs, so
    // libnotify and the child processes use this private bus and not the user's.
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    char folder[] = "/tmp/orv-notify-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    record = std::string(folder) + "/record.jsonl";
  }
  static void TearDownTestSuite() {
    if (bus_pid > 0) {
      ::kill(bus_pid, SIGTERM);
      ::waitpid(bus_pid, nullptr, 0);
    }
    std::filesystem::remove_all(std::filesystem::path(record).parent_path());
  }

  pid_t server_pid = -1;

  // Starts the fake server with these capabilities and waits until it owns its name.
  void start_server(std::vector<std::string> caps) {
    // Removes what an earlier test's server recorded, so recorded() returns the notifications of
    // this server alone.
    std::filesystem::remove(record);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    server_pid = ::fork();
    if (server_pid == 0) {
      ::dup2(out[1], 1);
      std::vector<std::string> args = {"/usr/bin/python3", ORV_FAKE_NOTIFICATION_SERVER, record};
      args.insert(args.end(), caps.begin(), caps.end());
      // execv needs a null-terminated array of pointers. They point into the strings of args,
      // which therefore must not change after this.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // The line arrives once the server is up, so a test can send right after this returns. Any
    // other text, or none, means that the start failed.
    ASSERT_EQ(line, "ready");
  }
  void TearDown() override {
    // A test that starts no server leaves -1 here, and passing that to kill would signal far more
    // than one process. waitpid makes sure the old server is gone before the next test.
    if (server_pid > 0) {
      ::kill(server_pid, SIGTERM);
      ::waitpid(server_pid, nullptr, 0);
    }
  }

  std::vector<boost::json::object> recorded() const {
    // Reads the whole record again on each call, one JSON object per line, so a test calls it anew
    // after showing something more.
    std::vector<boost::json::object> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  void invoke(std::int64_t id, const std::string& action) const {
    // Asks the fake server over the bus to act as if the user chose this action. The command goes
    // through a shell, hence the quotes, and system returns 0 if the call succeeded.
    const std::string command = "gdbus call --session --dest org.freedesktop.Notifications --object-path "
                                "/org/freedesktop/Notifications --method org.orvesta.Test.Invoke " +
                                std::to_string(id) + " '" + action + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(NotificationServer, PageTextReachesTheServerAsText) {
  start_server({"actions", "body", "body-markup"});
  auto notifier = notify::make_libnotify_notifier("Orvesta");
  ASSERT_TRUE(show_page_notification(*notifier, "  <b>Готово</b>\n", "<a href=\"https://x\">x</a><img src=\"file:///etc/passwd\">"));
  auto refused = show_page_notification(*notifier, " \t", "body");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::InvalidRequest);
  EXPECT_EQ(refused.error().message, kTooLongOrEmpty);

  auto seen = recorded();
  // One entry and not two: the refused notification, whose title is blank, never reached the
  // server.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("summary").as_string(), "&lt;b&gt;Готово&lt;/b&gt;");
  EXPECT_EQ(seen[0].at("body").as_string(),
            "&lt;a href=&quot;https://x&quot;&gt;x&lt;/a&gt;&lt;img src=&quot;file:///etc/passwd&quot;&gt;");
  EXPECT_EQ(seen[0].at("app").as_string(), "Orvesta");
  EXPECT_TRUE(seen[0].at("actions").as_array().empty());
}

TEST_F(NotificationServer, UpdateNotificationActionsInstall) {
  start_server({"actions", "body"});
  auto notifier = notify::make_libnotify_notifier("Orvesta");
  // Atomic because the handler runs on another thread: the count rises while the test thread
  // merely sleeps.
  std::atomic<int> installs{0};
  notifier->set_action_handler(update_event_filter([&] { ++installs; }));
  show_update_notification(*notifier, "Orvesta", "0.3.0");
  ASSERT_TRUE(show_page_notification(*notifier, "page", "text"));

  auto seen = recorded();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("summary").as_string(), "Обновление Orvesta");
  EXPECT_EQ(seen[0].at("body").as_string(), "Версия v0.3.0 готова к установке. Нажмите, чтобы перезапустить и обновить.");
  // The list alternates action keys and labels. "default" is the key for a click on the
  // notification itself, so the click and the button carry the same label.
  EXPECT_EQ(boost::json::serialize(seen[0].at("actions")),
            R"(["default","Перезапустить и обновить","restart-and-update","Перезапустить и обновить"])");
  const auto update_id = seen[0].at("id").as_int64();
  const auto page_id = seen[1].at("id").as_int64();

  // Shown again for the same update, it replaces the one on screen.
  show_update_notification(*notifier, "Orvesta", "0.3.0");
  seen = recorded();
  ASSERT_EQ(seen.size(), 3u);
  // The second showing names the id of the first, so the server can replace it instead of adding
  // another.
  EXPECT_EQ(seen[2].at("replaces").as_int64(), update_id);

  auto wait_for = [&](int n) {
    // Gives up silently after five seconds; the check that follows each wait reports a count that
    // is too low.
    for (int i = 0; i < 500 && installs.load() < n; ++i) std::this_thread::sleep_for(10ms);
  };
  invoke(update_id, "restart-and-update");
  wait_for(1);
  EXPECT_EQ(installs.load(), 1);
  invoke(update_id, "default");  // a click on the notification itself
  wait_for(2);
  EXPECT_EQ(installs.load(), 2);
  // The page's notification carries no action: clicking it installs nothing.
  invoke(page_id, "default");
  // A click that does nothing gives no event to wait for. This further update action provides one,
  // and a total of exactly 3 shows that the page's click added nothing.
  invoke(update_id, "restart-and-update");
  wait_for(3);
  EXPECT_EQ(installs.load(), 3);
}

TEST_F(NotificationServer, NoActionsWhereTheServerHasNone) {
  start_server({"body"});
  auto notifier = notify::make_libnotify_notifier("Orvesta");
  show_update_notification(*notifier, "Orvesta", "0.3.0");
  auto seen = recorded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].at("actions").as_array().empty());
  // Without body markup the body goes as it is.
  ASSERT_TRUE(show_page_notification(*notifier, "a & b", "<i>x</i>"));
  seen = recorded();
  // The title is escaped even though this server has no body markup; the body alone depends on
  // that capability.
  EXPECT_EQ(seen[1].at("summary").as_string(), "a &amp; b");
  EXPECT_EQ(seen[1].at("body").as_string(), "<i>x</i>");
}

TEST_F(NotificationServer, NoServerIsUnavailable) {
  // No server is started here, and those of earlier tests were ended in TearDown. The bus runs,
  // but nobody answers to the notification name.
  auto notifier = notify::make_libnotify_notifier("Orvesta");
  auto shown = show_page_notification(*notifier, "title", "body");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(shown.error().message, kNotShown);
}

}  // namespace
}  // namespace orv::notifications
