// A relay core on a real runtime with a real provider engine (its turns go to
// the loopback model server), a key store in memory, the loop's events
// recorded, and the fake Chat service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/relay/session/engine_relay.hpp"
#include "local-providers/relay/session/pairing.hpp"
#include "local-providers/relay/session/relay_loop.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"
#include "tests/relay/session/fake_service.hpp"

namespace orv::relay::testing {

// One unit of the loop's timings in these tests, in place of a second.
inline constexpr auto kUnit = std::chrono::milliseconds(10);

inline RelayTimings scaled_timings() {
  RelayTimings t;
  t.first_back_off = 5 * kUnit;
  t.longest_back_off = 60 * kUnit;
  t.connect_limit = std::chrono::seconds(10);
  t.idle_limit = std::chrono::seconds(60);
  t.report_period = std::chrono::seconds(300);
  return t;
}

class RelayHarness {
 public:
  // `prepare` may change the provider engine before the relay takes its copy.
  explicit RelayHarness(std::string base_url, std::vector<SupplierEntry> suppliers = {},
                        const std::function<void(ProviderEngine&)>& prepare = {})
      : suppliers_(std::move(suppliers)) {
    auto entries = std::make_shared<std::vector<ProviderEntry>>();
    ProviderEntry local;
    local.id = "local:test";
    local.title = "Test server";
    local.kind = ProviderKind::LocalModel;
    local.launch = LaunchEndpoint{model_server.base_url() + "/v1", false};
    entries->push_back(std::move(local));
    provider_engine.catalogue->publish(std::move(entries));
    if (prepare) prepare(provider_engine);
    auto [changed_tx, changed_rx] = rt::watch_channel<std::uint64_t>(0);
    providers_changed = std::move(changed_tx);
    engine = std::make_shared<EngineRelay>(
        provider_engine,
        [this]() -> boost::asio::awaitable<std::vector<SupplierEntry>> {
          std::lock_guard lock(mutex_);
          co_return suppliers_;
        },
        std::move(changed_rx));
    core = make_relay_core(std::move(base_url), "Orvesta-Desktop/0.2.2 Linux", engine, store);
  }
  ~RelayHarness() { stop(); }

  void start(RelayOptions options = {}) {
    options.observer = [this](const RelayEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
    if (!options.wall_clock) {
      options.wall_clock = [this] { return current_filetime() + clock_shift.load(); };
    }
    loop_ = runtime.spawn(run_relay(core, std::move(options)));
  }
  void stop() {
    loop_.abort();
    (void)loop_.wait_blocking();
  }

  Result<PairingCode> pair(PairingOptions options = {}) {
    return runtime.spawn(start_device_pairing(core, std::move(options))).wait_blocking().value();
  }

  void set_suppliers(std::vector<SupplierEntry> entries) {
    {
      std::lock_guard lock(mutex_);
      suppliers_ = std::move(entries);
    }
    providers_changed.send_modify([](std::uint64_t& n) { ++n; });
  }

  // Waits (bounded for safety) for the first event after the last one taken
  // that matches, and gives every event up to it.
  std::optional<RelayEvent> wait(RelayEvent::Kind kind, std::vector<RelayEvent>* passed = nullptr) {
    std::unique_lock lock(mutex_);
    std::optional<RelayEvent> found;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (; cursor_ < events_.size(); ++cursor_) {
        if (passed) passed->push_back(events_[cursor_]);
        if (events_[cursor_].kind == kind) {
          found = events_[cursor_++];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  DeviceState state() { return device_state_snapshot(core); }

  rt::Runtime runtime;
  test::LoopbackServer model_server;
  std::shared_ptr<MemoryKeyStore> store = std::make_shared<MemoryKeyStore>();
  ProviderEngine provider_engine = make_provider_engine(runtime, store, "0.2.2");
  rt::WatchSender<std::uint64_t> providers_changed;
  std::shared_ptr<EngineRelay> engine;
  RelayCore core;
  // Added to the loop's wall clock (FILETIME units).
  std::atomic<std::int64_t> clock_shift{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RelayEvent> events_;
  std::size_t cursor_ = 0;
  std::vector<SupplierEntry> suppliers_;
  rt::TaskHandle<void> loop_;
};

}  // namespace orv::relay::testing
