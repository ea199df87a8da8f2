/*
 * Drives the command wire from both ends: commands are started as tasks on a runtime, while the
 * test thread reads their raw bytes from the other end of a socket pair and writes the answers by
 * hand. A test opens the wire, sends, reads the message to learn its id, answers, and then blocks
 * on the task's outcome. The ids tie the two sides together; they start at 1 on each new wire and
 * rise by one per command. The last test needs no wire and checks the text repair of broken
 * surrogate escapes alone.
 */
#include "local-providers/cdp/wire/cdp_wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "local-providers/runtime/runtime.hpp"

namespace orv::cdp {
namespace {

using namespace std::chrono_literals;

// The far side of the pipe, played from the test thread: reads the wire's
// NUL-ended messages and writes whatever a Chrome might.
class FakeChrome {
 public:
  FakeChrome() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = fds[0];
    peer_ = process::UniqueFd(fds[1]);
  }
  // Hands over the wire's end of the pair, so it may be called only once per object: afterwards
  // the returned pipe owns the descriptor that ours_ still names.
  DevToolsPipe pipe() {
    DevToolsPipe p;
    p.to_chrome = process::UniqueFd(ours_);
    // A socket works in both directions, but each UniqueFd closes its own descriptor, so the
    // second one needs a duplicate. The far side sees the end only when both are closed.
    p.from_chrome = process::UniqueFd(::dup(ours_));
    return p;
  }
  // The next message the wire sent (without its NUL); "" when none came in 5 s.
  std::string read_message() {
    for (;;) {
      // Looked up before polling, because one read may bring several messages. After "A\0B\0" the
      // first call returns A and the next returns B from the buffer without waiting.
      if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
        std::string m = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return m;
      }
      pollfd p{peer_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return {};
      char chunk[4096];
      const ssize_t n = ::read(peer_.get(), chunk, sizeof chunk);
      // The end of the stream or a read error also gives "", just like the timeout.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // An empty or malformed message makes the parse throw, which fails the test at once.
  std::uint64_t read_id() {
    auto v = boost::json::parse(read_message());
    return v.at("id").to_number<std::uint64_t>();
  }
  // A stream socket may take only part of the text, so the rest is written in further rounds. No
  // NUL is added, which lets a test leave a message unfinished.
  void write_raw(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(peer_.get(), text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The NUL is built as a one-character string, since appending the literal "\0" would add
  // nothing.
  void write_message(const std::string& text) { write_raw(text + std::string(1, '\0')); }
  void close() { peer_.reset(); }

 private:
  int ours_ = -1;
  process::UniqueFd peer_;
  std::string buffer_;
};

// The runtime is declared first and so destroyed last, after the fake browser and after the wires
// that the tests hold as locals.
struct WireFixture : ::testing::Test {
  rt::Runtime runtime;
  FakeChrome chrome;

  std::unique_ptr<CdpWire> open(WireLimits limits = {}) { return open_cdp_wire(runtime, chrome.pipe(), limits); }
  rt::TaskHandle<Result<boost::json::value>> send(CdpWire& wire, std::string method,
                                                  std::optional<std::string> page = {}) {
    // The wire is captured by reference and has to outlive the task; method and page are copied.
    return runtime.spawn([&wire, method, page]() -> boost::asio::awaitable<Result<boost::json::value>> {
      boost::json::object params;
      params["a"] = 1;
      auto sending = send_cdp_command(wire, method, std::move(params), page);
      co_return co_await std::move(sending);
    });
  }
  // Two layers of failure: the outer one says whether the task ended properly, the inner one is
  // the command's own result. The value is moved out, so one call per task.
  static Result<boost::json::value> outcome(rt::TaskHandle<Result<boost::json::value>>& task) {
    auto r = task.wait_blocking();
    EXPECT_TRUE(r.has_value());
    // A task that did not end properly yields a blank error, so the caller still has something to
    // compare.
    return r ? std::move(*r) : Result<boost::json::value>(std::unexpected(EngineError{}));
  }
};

TEST_F(WireFixture, MessagesAreNulEndedWithKeysInOrderAndAnswersMayComeInAnyOrder) {
  auto wire = open();
  // Its message is read before the second command starts, which settles that this one gets id 1
  // and the other id 2.
  auto first = send(*wire, "Page.bringToFront", "S1");
  EXPECT_EQ(chrome.read_message(), R"({"id":1,"method":"Page.bringToFront","params":{"a":1},"sessionId":"S1"})");
  auto second = send(*wire, "Target.getTargets");
  EXPECT_EQ(chrome.read_message(), R"({"id":2,"method":"Target.getTargets","params":{"a":1}})");
  // Answered the other way round, with an event in between.
  chrome.write_message(R"({"id":2,"result":{"n":"second"}})");
  // The id inside params belongs to the event, not to a command. Taken for an answer, it would end
  // the first command with the wrong result.
  chrome.write_message(R"({"method":"Target.targetCreated","params":{"id":1}})");
  chrome.write_message(R"({"id":1,"result":{"n":"first"}})");
  EXPECT_EQ(boost::json::serialize(*outcome(first)), R"({"n":"first"})");
  EXPECT_EQ(boost::json::serialize(*outcome(second)), R"({"n":"second"})");
}

TEST_F(WireFixture, AnswerForms) {
  struct Case {
    std::string answer_tail;  // after {"id":N,
    // Empty when the command is expected to fail; then `error` holds the message.
    std::optional<std::string> result;
    std::string error;
  };
  const Case cases[] = {
      {R"("result":{"x":[1,2]}})", R"({"x":[1,2]})", ""},
      {R"("sessionId":"S"})", "null", ""},
      {R"("error":{"code":-32000,"message":"No target with given id"}})", {},
       "the browser refused M.m: No target with given id"},
      {R"("error":{}})", {}, "the browser refused M.m: an unknown error"},
      {R"("error":{"message":7}})", {}, "the browser refused M.m: an unknown error"},
      {R"("error":"text","result":{}})", {}, "the browser refused M.m: an unknown error"},
      // A page text cut inside a surrogate pair: its lone half becomes U+FFFD.
      {R"("result":{"text":"ok \ud83d"}})", "{\"text\":\"ok \xEF\xBF\xBD\"}", ""},
      {R"("result":{"text":"\ud83d\ude00 \\ud83d"}})", "{\"text\":\"\xF0\x9F\x98\x80 \\\\ud83d\"}", ""},
  };
  auto wire = open();
  for (const auto& c : cases) {
    // All cases share one wire, so the id rises from case to case and is read back each time. The
    // second case, for example, is answered with {"id":2,"sessionId":"S"}, and the missing result
    // becomes null.
    auto task = send(*wire, "M.m");
    const std::uint64_t id = chrome.read_id();
    chrome.write_message("{\"id\":" + std::to_string(id) + "," + c.answer_tail);
    auto r = outcome(task);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.answer_tail << " " << r.error();
      EXPECT_EQ(boost::json::serialize(*r), *c.result) << c.answer_tail;
    } else {
      ASSERT_FALSE(r.has_value()) << c.answer_tail;
      EXPECT_EQ(r.error(), new_engine_error(EngineErrorKind::Unavailable, c.error)) << c.answer_tail;
    }
  }
}

TEST_F(WireFixture, AnswersWhoseIdIsNotAPlainIntegerAreDropped) {
  auto wire = open();
  auto task = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 1u);
  // The last value is 2^64 + 1, which would wrap round to 1 in 64 bits. "1.0" and "1e0" equal 1 as
  // numbers but are not written as integers. If any were accepted, the task would end with
  // "wrong".
  for (const char* id : {"-1", "1.5", "\"1\"", "1.0", "1e0", "null", "18446744073709551617"}) {
    chrome.write_message(std::string(R"({"id":)") + id + R"(,"result":"wrong"})");
  }
  chrome.write_message("not json");
  // A repeated key spoils the whole message, even though both ids agree.
  chrome.write_message(R"({"id":1,"id":1,"result":"doubled"})");
  chrome.write_message(R"({"id":1,"result":"right"})");
  EXPECT_EQ(boost::json::serialize(*outcome(task)), R"("right")");
}

TEST_F(WireFixture, ChromeClosingFailsTheWaitingCommandAtOnceAndEveryLaterOne) {
  auto wire = open();  // the default 10 s bound: the test must not wait it out
  auto task = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 1u);
  const auto before = std::chrono::steady_clock::now();
  chrome.close();
  auto r = outcome(task);
  // Well below the default bound, so the failure must come from the closed pipe and not from the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(r.error(), new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
  auto later = send(*wire, "M.m");
  EXPECT_EQ(outcome(later).error(), new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
}

TEST_F(WireFixture, ALateAnswerIsDroppedAfterTheBound) {
  WireLimits limits;
  limits.answer_bound = 200ms;
  auto wire = open(limits);
  auto task = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 1u);
  EXPECT_EQ(outcome(task).error(), new_engine_error(EngineErrorKind::Unavailable, kBrowserNoAnswer));
  // Nobody waits for id 1 any more. The next command gets a new id, so this answer cannot be
  // mistaken for its own.
  chrome.write_message(R"({"id":1,"result":"late"})");
  auto next = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 2u);
  chrome.write_message(R"({"id":2,"result":"on time"})");
  EXPECT_EQ(boost::json::serialize(*outcome(next)), R"("on time")");
}

TEST_F(WireFixture, AMessageOverTheLimitEndsTheWire) {
  WireLimits limits;
  limits.max_message = 1024;
  limits.read_buffer = 100;  // the message arrives in many reads
  auto wire = open(limits);
  auto fits = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 1u);
  const std::string head = R"({"id":1,"result":")";
  const std::string tail = R"("})";
  // Exactly 1024 bytes: 18 for the head, 1004 of filler and 2 for the tail. The closing NUL does
  // not count towards the limit.
  chrome.write_message(head + std::string(1024 - head.size() - tail.size(), 'x') + tail);
  EXPECT_TRUE(outcome(fits).has_value());
  auto big = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 2u);
  // 18 + 1100 bytes are already past 1024 without a NUL, so the limit has to be checked while the
  // message still grows.
  chrome.write_raw(R"({"id":2,"result":")" + std::string(1100, 'x'));  // no end yet
  EXPECT_EQ(outcome(big).error(), new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
}

TEST_F(WireFixture, DroppingTheWireEndsItsTask) {
  auto wire = open();
  auto task = send(*wire, "M.m");
  ASSERT_EQ(chrome.read_id(), 1u);
  // Only the command queue is closed; the wire object itself lives on to the end of the test.
  wire->commands.close();
  // The far side sees the end of the pipe once the task is gone.
  EXPECT_EQ(outcome(task).error(), new_engine_error(EngineErrorKind::Unavailable, kBrowserClosed));
  EXPECT_EQ(chrome.read_message(), "");
}

TEST(LoneSurrogates, OnlyUnpairedEscapesAreReplaced) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("\ud83d")", R"("\uFFFD")"},
      {R"("\ude00x")", R"("\uFFFDx")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\ud83d\ud83d\ude00")", R"("\uFFFD\ud83d\ude00")"},
      {R"("\\ud83d")", R"("\\ud83d")"},
      {R"("\\\ud83d")", R"("\\\uFFFD")"},
      {R"("\u00e9\n")", R"("\u00e9\n")"},
      {R"("\ud83")", R"("\ud83")"},
      {R"(x\)", R"(x\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogate_escapes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orv::cdp
