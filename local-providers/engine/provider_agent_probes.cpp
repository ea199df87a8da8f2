#include "local-providers/engine/provider_agent_probes.hpp"
// g++ 12 warns that Asio's coroutine frames are freed by a mismatched
// operator delete when it inlines their class-specific allocation; the pair
// is Asio's own and matches (a known false positive of that compiler).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv {

boost::asio::awaitable<Result<ProviderInfo>> probe_agent(ProviderEngine engine, ProviderEntry entry) {
  auto models = entry.models;
  co_return assemble_provider_info(engine, entry, ProviderHealth::ready(), std::move(models), std::nullopt);
}

}  // namespace orv
