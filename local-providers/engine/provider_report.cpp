#include "local-providers/engine/provider_report.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv {

boost::asio::awaitable<std::vector<ProviderSummary>> describe_providers(const ProviderEngine& engine) {
  std::vector<ProviderSummary> out;
  if (!engine.catalogue) co_return out;
  const ProviderList list = engine.catalogue->snapshot();
  if (!list) co_return out;
  out.reserve(list->size());
  for (const ProviderEntry& entry : *list) {
    out.push_back(ProviderSummary{entry.id, entry.title, std::string(wire_name(entry.kind)), std::string(kUncheckedState)});
  }
  co_return out;
}

void signal_providers_changed(const ProviderEngine& engine) {
  if (engine.providers_changed) engine.providers_changed->send_modify([](std::uint64_t& n) { ++n; });
}

rt::WatchReceiver<std::uint64_t> subscribe_providers_changed(const ProviderEngine& engine) {
  if (engine.providers_changed) return engine.providers_changed->subscribe();
  // A sender kept alive for the process, so the receiver waits without end.
  static const auto quiet =
      std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch_channel<std::uint64_t>(0).first);
  return quiet->subscribe();
}

}  // namespace orv
