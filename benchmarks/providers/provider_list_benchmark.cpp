// Times list_local_providers' report (describe_providers) on a catalogue of
// 19 providers: 14 built-ins (no agent installed, no key saved, the three
// local servers answering) and 5 added loopback servers, 4 of which never
// answer, so 8 loopback endpoints, 4 of them silent. Beside it: the same checks made
// one after another, as the report did before they ran side by side.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store_memory.hpp"
#include "local-providers/engine/provider_health.hpp"
#include "local-providers/runtime/runtime.hpp"
#include "tests/http/support/loopback_server.hpp"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
T run(rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  return std::move(*runtime.spawn(std::move(task)).wait_blocking());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace
}  // namespace orv

int main() {
  using namespace orv;
  rt::Runtime runtime;
  std::vector<std::unique_ptr<test::LoopbackServer>> servers;
  auto server = [&](bool answers) {
    auto& s = servers.emplace_back(std::make_unique<test::LoopbackServer>());
    if (answers) {
      s->respond(test::Script::response(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
    } else {
      s->respond(test::Script().stall());
    }
    return s->base_url() + "/v1";
  };
  Settings settings;
  settings.local_endpoints["local:ollama"] = server(true);
  settings.local_endpoints["local:lmstudio"] = server(true);
  settings.local_endpoints["local:mlx"] = server(true);
  Preferences preferences;
  preferences.servers.push_back({"custom:1", "Answers", server(true)});
  for (int i = 2; i <= 5; ++i) preferences.servers.push_back({"custom:" + std::to_string(i), "Silent", server(false)});

  ProviderEngine engine = make_provider_engine(runtime, std::make_shared<MemoryKeyStore>(), "bench");
  // The built-ins without Kiro and five added servers: 19 providers.
  auto list = build_provider_catalogue(settings, preferences, "/nonexistent/ai.orvesta.desktop");
  std::erase_if(list, [](const ProviderEntry& entry) { return entry.id == "acp:kiro"; });
  engine.catalogue->publish(std::make_shared<const std::vector<ProviderEntry>>(std::move(list)));
  std::printf("providers: %zu, loopback endpoints: 8 (4 never answer), quick limit: %lld ms\n",
              engine.catalogue->snapshot()->size(),
              static_cast<long long>(engine.http->limits.quick_timeout.count()));

  constexpr int rounds = 3;
  double together = 0;
  double one_by_one = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto reports = run(runtime, describe_providers(engine));
    together += seconds_since(start);
    if (reports.size() != 19) return 1;  // the report covers every provider

    start = Clock::now();
    for (auto& item : snapshot_providers(engine)) (void)run(runtime, describe_provider(engine, std::move(item)));
    one_by_one += seconds_since(start);
  }
  together /= rounds;
  one_by_one /= rounds;
  std::printf("describe_providers (side by side): %.3f s\n", together);
  std::printf("sum of the single checks (in turn): %.3f s\n", one_by_one);
  std::printf("ratio: %.2fx faster\n", one_by_one / together);
  return 0;
}
