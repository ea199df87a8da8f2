// The providers as the relay reports them to the service: one summary per
// catalogue entry, and the signal that the provider list or its settings
// changed, after which the relay reports again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv {

// The relay form of a provider's report: the id and title, the kind's wire
// name and the health's state name.
struct ProviderSummary {
  std::string id;
  std::string title;
  std::string kind;
  std::string state;
  friend bool operator==(const ProviderSummary&, const ProviderSummary&) = default;
};

// The state reported for an entry whose health has not been checked.
inline constexpr std::string_view kUncheckedState = "unsupported";

// The quick report of the whole catalogue, in catalogue order. It cannot
// fail. This build reports every entry of the catalogue without checking its
// health (the state kUncheckedState).
boost::asio::awaitable<std::vector<ProviderSummary>> describe_providers(const ProviderEngine& engine);

// Raises the engine's providers-changed counter by one, waking every receiver.
void signal_providers_changed(const ProviderEngine& engine);
// A receiver of that counter; one that never wakes when the engine has none.
rt::WatchReceiver<std::uint64_t> subscribe_providers_changed(const ProviderEngine& engine);

}  // namespace orv
