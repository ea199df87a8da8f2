// The relay's view of the provider engine: turns are admitted to its turn
// table and cancelled there; the supplier report comes from a description
// function that the application gives (the providers' health lives there).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/relay/session/relay_state.hpp"
#include "local-providers/turns/turn_admission.hpp"

namespace orv::relay {

class EngineRelay final : public RelayEngine {
 public:
  using Describe = std::function<boost::asio::awaitable<std::vector<SupplierEntry>>()>;

  EngineRelay(ProviderEngine engine, Describe describe, rt::WatchReceiver<std::uint64_t> providers_changed)
      : engine_(std::move(engine)), describe_(std::move(describe)), providers_changed_(std::move(providers_changed)) {}

  Result<std::string> admit_turn(std::string_view provider, std::string_view model,
                                 std::vector<orv::ChatMessage> messages, TurnEventSink sink) override {
    return orv::admit_turn(engine_, provider, model, std::move(messages), std::move(sink));
  }
  void cancel_pending(std::string_view turn_id) override { orv::cancel_pending(*engine_.turns, turn_id); }
  boost::asio::awaitable<std::vector<SupplierEntry>> describe_suppliers() override {
    if (!describe_) co_return std::vector<SupplierEntry>{};
    co_return co_await describe_();
  }
  rt::WatchReceiver<std::uint64_t> providers_changed() override { return providers_changed_; }

  const ProviderEngine& engine() const noexcept { return engine_; }

 private:
  ProviderEngine engine_;
  Describe describe_;
  rt::WatchReceiver<std::uint64_t> providers_changed_;
};

}  // namespace orv::relay
