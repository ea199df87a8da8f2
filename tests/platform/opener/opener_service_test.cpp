// The runtime's handle: a request made on a task reaches the opener on the
// main thread and its answer comes back to the task.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local-providers/runtime/runtime.hpp"
#include "platform/opener/opener.hpp"
#include "platform/opener/recording_opener.hpp"

namespace orv::opener {
namespace {

// Records on which thread it was asked, then answers as the recording fake.
class ThreadCheckingOpener final : public Opener {
 public:
  explicit ThreadCheckingOpener(rt::MainThreadHop& hop) : hop_(hop) {}
  void open_uri(const std::string& uri, Done done) override {
    // A single call off the main thread turns the flag false for good, since later calls are
    // and-ed onto it. The check comes before forwarding, so it covers the opener's own entry, not
    // the answer.
    all_on_main_ = all_on_main_ && hop_.is_main_thread();
    inner.open_uri(uri, std::move(done));
  }
  void reveal(const std::filesystem::path& path, Done done) override {
    all_on_main_ = all_on_main_ && hop_.is_main_thread();
    inner.reveal(path, std::move(done));
  }
  bool all_on_main() const { return all_on_main_; }
  // Public so that a test can set a failure beforehand and read the recorded requests afterwards.
  RecordingOpener inner;

 private:
  rt::MainThreadHop& hop_;
  // Atomic because a call on the wrong thread would write it from a task thread while the test's
  // thread may use it.
  std::atomic<bool> all_on_main_{true};
};

// The order of the members matters: the opener and the service are built from main_thread, and the
// runtime, declared last, is destroyed first, while everything its tasks use still exists.
struct Fixture : ::testing::Test {
  std::shared_ptr<rt::LoopMainThread> main_thread = std::make_shared<rt::LoopMainThread>();
  std::shared_ptr<ThreadCheckingOpener> opener = std::make_shared<ThreadCheckingOpener>(*main_thread);
  OpenerService service{opener, main_thread};
  rt::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};

  // Runs `body` as a task while this thread serves as the main loop.
  template <class Body>
  Result<void> run(Body body) {
    auto task = runtime.spawn([this, body]() mutable -> boost::asio::awaitable<Result<void>> {
      auto r = co_await body(service);
      // Ends the run() below once the request is answered; without it the test's thread would stay
      // in the loop.
      main_thread->quit();
      co_return r;
    });
    // The loop has to run before the wait. Blocking in wait_blocking first would leave nobody to
    // serve the request the task is waiting for.
    main_thread->run();
    auto outcome = task.wait_blocking();
    EXPECT_TRUE(outcome.has_value());
    // Two layers are folded into one: the outer outcome tells whether the task finished, the inner
    // result is the request's own. A task without an outcome becomes a default error, so callers
    // check one result.
    return outcome ? *outcome : Result<void>(std::unexpected(EngineError{}));
  }
};

TEST_F(Fixture, RequestsRunOnTheMainThreadInOrderAndAnswerTheTask) {
  auto r = run([](OpenerService& s) -> boost::asio::awaitable<Result<void>> {
    // The second request starts only after the first was answered, which makes the order of the
    // recorded list certain; a failure of the first ends the task early.
    if (auto a = co_await s.open_uri("https://example.com/a?b=1"); !a) co_return a;
    co_return co_await s.reveal("/home/someone/notes/plan.md");
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(opener->all_on_main());
  using K = RecordingOpener::Request::Kind;
  EXPECT_EQ(opener->inner.requests(), (std::vector<RecordingOpener::Request>{
                                          {K::Open, "https://example.com/a?b=1"},
                                          {K::Reveal, "/home/someone/notes/plan.md"}}));
}

TEST_F(Fixture, TheOpenersFailureReachesTheTask) {
  // Set before the task is spawned, so no other thread is using the recorder yet.
  opener->inner.fail_with(command_error(EngineErrorKind::Unavailable, "no program opened it: none"));
  // This body is no coroutine itself; it hands back the service's awaitable, which run() awaits
  // just the same.
  auto r = run([](OpenerService& s) { return s.open_uri("https://example.com/"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "no program opened it: none");
}

TEST(OpenerServiceTest, AClosedMainLoopAnswersAtOnce) {
  auto main_thread = std::make_shared<rt::LoopMainThread>();
  auto opener = std::make_shared<RecordingOpener>();
  OpenerService service(opener, main_thread);
  // The loop is closed before any request and never run, so the wait below can only end if the
  // service answers without the main thread. The empty request list then shows the opener was not
  // asked.
  main_thread->quit();
  rt::Runtime runtime({.task_threads = 1, .blocking_threads = 1});
  auto outcome = runtime.spawn(service.open_uri("https://example.com/")).wait_blocking();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, EngineErrorKind::Unavailable);
  EXPECT_TRUE(opener->requests().empty());
}

}  // namespace
}  // namespace orv::opener
