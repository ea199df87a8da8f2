/*
 * Runs the real update gate task on a runtime, with a scripted server, a manual clock and hooks
 * that only count their calls. The gate reports each step to an EventLog, and the test thread
 * follows those events instead of sleeping. Most tests go the same way: script the server, call
 * start, wait for CheckDone and Sleeping, then compare the status, the flags and the counters.
 * Later checks are caused by moving the clock or by raising recheck, retry or the relay's flags.
 * The last test calls set_update_status directly, without a gate.
 */
#include "app/update/gate.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"

namespace orv::update {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Script;
using Kind = GateEvent::Kind;

std::string windows_record(std::string_view min) {
  return R"({"min_version_macos":"0.1.0","recommended_version_macos":"0.1.0","min_version_windows":")" +
         std::string(min) + R"(","recommended_version_windows":"0.1.0"})";
}

// What the gate reported, in order, waited on without a clock.
class EventLog {
 public:
  // Runs inside the gate's task while the test thread may be waiting in next(), so the queue is
  // changed under the lock.
  void push(const GateEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // The next event; a safety bound only, never reached when the gate works.
  GateEvent next() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return !events_.empty(); })) << "the gate reported nothing";
    if (events_.empty()) return GateEvent{Kind::Woke, {}};
    GateEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  // Skips to the next event of `kind` and gives it.
  GateEvent next(Kind kind) {
    for (;;) {
      // Events of other kinds are dropped for good. A test therefore has to ask for kinds in the
      // order the gate reports them.
      GateEvent e = next();
      if (e.kind == kind) return e;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<GateEvent> events_;
};

// Atomic because the hooks count on the runtime's side while the test thread reads.
struct Calls {
  std::atomic<int> shown{0};
  std::atomic<int> back_to_chat{0};
  std::atomic<int> downloads{0};
  std::atomic<int> required_fetches{0};
};

class UpdateGate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the sending half is kept. It sits in a shared_ptr so that the test and the gate act on
    // the same value.
    flags_.required = std::make_shared<rt::WatchSender<bool>>(rt::watch_channel<bool>(false).first);
    flags_.demanded = std::make_shared<rt::WatchSender<bool>>(rt::watch_channel<bool>(false).first);
  }
  // The gate's hooks and observer point into this fixture, so the runtime has to stop before the
  // members are destroyed.
  void TearDown() override { runtime_.shutdown(); }

  // The server needs its script before this call, because the gate's first check starts without
  // any trigger.
  void start(bool self_update, std::optional<UpdateStatus> initial = std::nullopt) {
    core_ = make_update_core("0.2.2", self_update);
    if (initial) {
      // The starting status is written straight into the core, before the task exists, so the gate
      // finds it in place at its first check.
      std::lock_guard lock(core_->status_mutex);
      core_->status = std::move(*initial);
    }
    GateOptions options;
    options.chat_site = server_.base_url();
    options.downloads_host = "downloads.example.com";
    options.platform = Platform::Windows;
    options.route = ProxyRoute::Direct;
    options.clock = &clock_;
    options.observer = [this](const GateEvent& e) { log_.push(e); };
    options.hooks.show_update_required_page = [this] { ++calls_.shown; };
    options.hooks.return_to_chat = [this] { ++calls_.back_to_chat; };
    // The two updater hooks return at once and set no status, so what a test reads afterwards is
    // what the gate itself left.
    options.hooks.download_update = [this]() -> boost::asio::awaitable<void> {
      ++calls_.downloads;
      co_return;
    };
    options.hooks.fetch_required_update = [this]() -> boost::asio::awaitable<void> {
      ++calls_.required_fetches;
      co_return;
    };
    task_ = runtime_.spawn(update_gate_task(core_, flags_, std::move(options)));
  }

  // Waits for the end of the next check and gives the sleep chosen after it.
  rt::Duration check_then_sleep() {
    // CheckDone is awaited first so that the sleep returned belongs to this check and not to an
    // earlier one.
    log_.next(Kind::CheckDone);
    return log_.next(Kind::Sleeping).sleep;
  }

  // Lets the gate's sleep run out (the gate is asleep when this is called).
  void wake_by_time(rt::Duration sleep) {
    // The Sleeping event can arrive before the timer is registered. Moving the clock too early
    // would start the sleep from the later time, and it would not run out.
    clock_.wait_for_sleepers(1);
    clock_.advance(sleep);
  }

  UpdateStatus status() const { return current_update_status(*core_); }

  rt::Runtime runtime_;
  rt::ManualClock clock_;
  LoopbackServer server_;
  UpdateFlags flags_;
  std::shared_ptr<UpdateCore> core_;
  EventLog log_;
  Calls calls_;
  rt::TaskHandle<void> task_;
};

TEST_F(UpdateGate, OfflineWhileUpToDateFailsAndChecksSooner) {
  server_.respond(Script().reset());
  start(true, UpToDate{});
  // A failed status is checked again after 300 s instead of the 1800 s used for a settled one.
  EXPECT_EQ(check_then_sleep(), rt::Duration(300s));
  EXPECT_EQ(status(), UpdateStatus(Failed{"desktop config unreachable"}));
  EXPECT_TRUE(core_->first_check_done.snapshot());
  EXPECT_EQ(calls_.downloads, 0);  // offline: the updater is not asked
}

TEST_F(UpdateGate, OfflineWhileReadyStaysReadyAndSleepsLong) {
  server_.respond(Script().reset());
  start(true, Ready{"0.2.3"});
  EXPECT_EQ(check_then_sleep(), rt::Duration(1800s));
  // An unreachable server does not take away an update that is already downloaded.
  EXPECT_EQ(status(), UpdateStatus(Ready{"0.2.3"}));
  wake_by_time(1800s);
  log_.next(Kind::Woke);
  EXPECT_EQ(check_then_sleep(), rt::Duration(1800s));
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(UpdateGate, BadAnswerRunsTheOptionalUpdaterWhenSelfUpdating) {
  server_.respond(Script::response(500, "no"));
  start(true);
  check_then_sleep();
  EXPECT_EQ(calls_.downloads, 1);
  // No status was given to start, so it is still Idle: a bad answer changes nothing and leaves the
  // result to the updater.
  EXPECT_EQ(status(), UpdateStatus(Idle{}));
}

TEST_F(UpdateGate, Http426RequiresTheUpdateWithTheDefaultAddress) {
  server_.respond(Script::response(426, ""));
  start(false);
  EXPECT_EQ(check_then_sleep(), rt::Duration(300s));
  EXPECT_EQ(status(), UpdateStatus(Required{Unavailable{}, "https://downloads.example.com/desktop/", std::nullopt}));
  EXPECT_TRUE(core_->update_required->load());
  EXPECT_TRUE(flags_.required->snapshot());
  // The gate raises only the required flag for its own finding; the demanded flag is the relay's
  // way to wake it.
  EXPECT_FALSE(flags_.demanded->snapshot());
  EXPECT_EQ(calls_.shown, 1);
  EXPECT_EQ(calls_.required_fetches, 0);  // this build cannot fetch it itself
  EXPECT_TRUE(core_->first_check_done.snapshot());
}

TEST_F(UpdateGate, RecordMinimumAboveRunningVersion) {
  server_.respond(Script::response(200, windows_record("V0.3.0")));
  start(true);
  check_then_sleep();
  // The fetch hook only counts, so the phase stays at Checking. The minimum keeps its leading V,
  // as the server sent it.
  EXPECT_EQ(status(), UpdateStatus(Required{Checking{}, "https://downloads.example.com/desktop/", "V0.3.0"}));
  EXPECT_EQ(calls_.required_fetches, 1);
  EXPECT_EQ(core_->ready_update.snapshot(), std::nullopt);
}

TEST_F(UpdateGate, RelayDemandShowsThePageThenACheckTakesThePersonBack) {
  server_.respond(Script::response(200, windows_record("0.1.0")));
  start(false);
  EXPECT_EQ(check_then_sleep(), rt::Duration(1800s));  // the usable Unavailable
  EXPECT_EQ(status(), UpdateStatus(Unavailable{}));
  // The relay met an HTTP 426: both values go up, the gate wakes at once.
  flags_.required->send_if_changed(true);
  // The required flag is raised first, so it is already up when this one wakes the gate.
  flags_.demanded->send_if_changed(true);
  log_.next(Kind::Demand);
  log_.next(Kind::CheckStarted);
  // The page is shown before the new check has an answer, so the person is not left waiting on the
  // network.
  EXPECT_EQ(calls_.shown, 1);
  log_.next(Kind::CheckDone);
  // The service accepts this version after all.
  EXPECT_EQ(status(), UpdateStatus(Unavailable{}));
  // One accepting answer has to lower all three values, or some part of the program would still
  // act as if blocked.
  EXPECT_FALSE(core_->update_required->load());
  EXPECT_FALSE(flags_.required->snapshot());
  EXPECT_FALSE(flags_.demanded->snapshot());
  EXPECT_EQ(calls_.back_to_chat, 1);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(UpdateGate, RecheckIsIgnoredSoonAfterACheckAndTakenLater) {
  server_.respond(Script::response(200, windows_record("0.1.0")));
  start(true);
  EXPECT_EQ(check_then_sleep(), rt::Duration(300s));  // Idle sleeps short
  clock_.wait_for_sleepers(1);
  clock_.advance(100s);
  core_->recheck.notify_one();
  log_.next(Kind::Recheck);
  // The plain next() skips nothing, so this proves that Sleeping directly follows the refused
  // recheck.
  EXPECT_EQ(log_.next().kind, Kind::Sleeping);  // a fresh sleep, no check
  EXPECT_EQ(server_.request_count(), 1u);
  clock_.wait_for_sleepers(1);
  clock_.advance(150s);  // 250 s after the check, and the fresh sleep has 150 s left
  // Time since the last check is measured on the wall clock, while the sleep follows the other
  // clock and has not run out. The check that follows therefore comes from the recheck, not from
  // the timer.
  clock_.set_wall(clock_.wall_now() + 150s);  // the wall clock jumps ahead: 400 s
  core_->recheck.notify_one();
  log_.next(Kind::Recheck);
  EXPECT_EQ(log_.next().kind, Kind::CheckStarted);
  log_.next(Kind::CheckDone);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(UpdateGate, RecheckWhenTheClockWentBackChecksNot) {
  server_.respond(Script::response(200, windows_record("0.1.0")));
  start(true);
  check_then_sleep();
  // The last check now lies an hour in the future, and a negative age does not count as old
  // enough.
  clock_.set_wall(clock_.wall_now() - 3600s);
  core_->recheck.notify_one();
  log_.next(Kind::Recheck);
  EXPECT_EQ(log_.next().kind, Kind::Sleeping);
}

TEST_F(UpdateGate, RetryChecksAtOnceAndRaisesDuringACheckAreKept) {
  server_.respond(Script::response(200, windows_record("0.1.0")));
  start(true);
  check_then_sleep();
  // The clock has not moved since the check. A recheck would be ignored here, but a retry is not
  // held to a minimum age.
  core_->retry.notify_one();
  log_.next(Kind::Retry);
  check_then_sleep();
  // Three raises while nobody waits keep one permit: one more check, not three.
  task_.abort();
  // The gate has to be gone first, or it could take the permit before the test does.
  task_.wait_blocking();
  for (int i = 0; i < 3; ++i) core_->recheck.notify_one();
  EXPECT_TRUE(core_->recheck.try_take());
  EXPECT_FALSE(core_->recheck.try_take());
}

TEST(SetUpdateStatus, SetsTheFlagAndRepublishesTheReadyUpdate) {
  auto core = make_update_core("0.2.2", true);
  {
    std::lock_guard lock(core->slot_mutex);
    // Filling the slot alone publishes nothing; ready_update follows at the next
    // set_update_status.
    core->update_slot = PendingUpdate{"0.2.3", {}, nullptr};
  }
  auto ready = core->ready_update.subscribe();
  set_update_status(*core, event::Checking{});
  EXPECT_EQ(ready.borrow_and_update(), "0.2.3");
  const auto before = core->ready_update.version();
  set_update_status(*core, event::NoUpdate{});
  EXPECT_EQ(core->ready_update.version(), before);  // unchanged value: no notification
  set_update_status(*core, event::Required{"https://d/desktop/", std::nullopt, true});
  EXPECT_TRUE(core->update_required->load());
  // A required update hides the ready one but leaves the slot filled, which is why 0.2.3 is back
  // after NotRequired.
  EXPECT_EQ(core->ready_update.snapshot(), std::nullopt);
  set_update_status(*core, event::NotRequired{true});
  EXPECT_FALSE(core->update_required->load());
  EXPECT_EQ(core->ready_update.snapshot(), "0.2.3");
}

}  // namespace
}  // namespace orv::update
