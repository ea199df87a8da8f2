// The relay's view of the provider engine: turns are admitted to its turn
// table and cancelled there; the supplier report is the engine's provider
// report, sent again after each raise of its providers-changed counter.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/turns/turn_admission.hpp"

namespace orv::relay {

class EngineRelay final : public RelayEngine {
 public:
  using Describe = std::function<boost::asio::awaitable<std::vector<SupplierEntry>>()>;

  // The report and the change signal are the engine's own.
  explicit EngineRelay(ProviderEngine engine)
      : engine_(std::move(engine)), providers_changed_(changes_of(engine_)) {}
  // Another report and signal (tests and benchmarks); a null `describe`
  // reports no suppliers.
  EngineRelay(ProviderEngine engine, Describe describe, rt::WatchReceiver<std::uint64_t> providers_changed)
      : engine_(std::move(engine)), describe_(std::move(describe)), own_report_(true),
        providers_changed_(std::move(providers_changed)) {}

  Result<std::string> admit_turn(std::string_view provider, std::string_view model,
                                 std::vector<orv::ChatMessage> messages, TurnEventSink sink) override {
    return orv::admit_turn(engine_, provider, model, std::move(messages), std::move(sink));
  }
  void cancel_pending(std::string_view turn_id) override { orv::cancel_pending(*engine_.turns, turn_id); }
  boost::asio::awaitable<std::vector<SupplierEntry>> describe_suppliers() override {
    if (own_report_) {
      if (!describe_) co_return std::vector<SupplierEntry>{};
      co_return co_await describe_();
    }
    std::vector<SupplierEntry> entries;
    for (const ProviderInfo& info : co_await describe_providers(engine_)) {
      ProviderSummary summary = provider_info_value(info);
      entries.push_back(SupplierEntry{std::move(summary.id), std::move(summary.title), std::move(summary.kind),
                                      std::move(summary.state)});
    }
    co_return entries;
  }
  rt::WatchReceiver<std::uint64_t> providers_changed() override { return providers_changed_; }

  const ProviderEngine& engine() const noexcept { return engine_; }

 private:
  // A receiver of the engine's change counter; for an engine without one, a
  // receiver of a counter that never changes and never closes (a closed one
  // would end every connection's report at once).
  static rt::WatchReceiver<std::uint64_t> changes_of(const ProviderEngine& engine) {
    if (engine.providers_changed) return engine.providers_changed->subscribe();
    static const auto quiet =
        std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch_channel<std::uint64_t>(0).first);
    return quiet->subscribe();
  }

  ProviderEngine engine_;
  Describe describe_;
  bool own_report_ = false;
  rt::WatchReceiver<std::uint64_t> providers_changed_;
};

}  // namespace orv::relay
