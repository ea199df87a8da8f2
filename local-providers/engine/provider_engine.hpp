// The provider engine's handle: a set of shared references that the set-up
// hook makes once and that every command, turn and relay task copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/proxy.hpp"
#include "local-providers/engine/settings.hpp"
#include "local-providers/engine/turn_table.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/http/endpoint.hpp"
#include "local-providers/runtime/watch.hpp"

namespace orv {

namespace rt {
class Runtime;
}

// Limits of an endpoint turn's answer stream.
struct EndpointTurnLimits {
  // The longest unfinished line of the event stream that is held.
  std::size_t max_event_line = 1'048'576;
  // The most of an error answer's body that is read and reported.
  std::size_t max_error_body = 65'536;
};

// The time bounds of account probes and sign-ins (parameters, so that tests
// never wait out the real ones).
struct ProbeLimits {
  std::chrono::milliseconds version_run{10'000};
  std::chrono::milliseconds codex_mcp_list{15'000};
  std::chrono::milliseconds codex_exchange{15'000};
  std::chrono::milliseconds codex_login_status{10'000};
  std::chrono::milliseconds claude_status{15'000};
  // A browser sign-in's background wait.
  std::chrono::milliseconds login{600'000};
  // Antigravity's "initialize" before a sign-in.
  std::chrono::milliseconds login_initialize{30'000};
};

struct ProviderEngine {
  std::shared_ptr<ProviderCatalogue> catalogue;
  std::shared_ptr<SharedPreferences> preferences;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<ProxySlot> proxy;
  std::shared_ptr<TurnTable> turns;
  // The number of the next admitted turn; starts at 1, never reset.
  std::shared_ptr<std::atomic<std::uint64_t>> turn_counter;
  // The application's version and the HTTP time limits.
  std::shared_ptr<const HttpIdentity> http;
  // Where provider programs are found and how they are confined; none until
  // the set-up hook has built it (a turn on an agent then fails).
  std::shared_ptr<const host::ProviderHost> host;
  // The runtime that runs turn tasks and blocking work; outlives the engine.
  rt::Runtime* runtime = nullptr;
  TurnLimits turn_limits;
  EndpointTurnLimits endpoint_limits;
  // The settings file as read at start (the catalogue is rebuilt from it).
  std::shared_ptr<const Settings> settings;
  // Holds "preferences.json"; the profiles folder lies beside it.
  std::filesystem::path data_folder;
  // Raised after every change of providers, keys or default models.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> providers_changed;
  ProbeLimits probe_limits;
};

// An engine with empty parts (an empty catalogue, no preferences, system
// proxy, no turns) on `runtime`, for the set-up hook to fill in.
inline ProviderEngine make_provider_engine(rt::Runtime& runtime, std::shared_ptr<KeyStore> key_store,
                                           std::string app_version) {
  ProviderEngine engine;
  engine.catalogue = std::make_shared<ProviderCatalogue>();
  engine.preferences = std::make_shared<SharedPreferences>();
  engine.key_store = std::move(key_store);
  engine.proxy = std::make_shared<ProxySlot>();
  engine.turns = std::make_shared<TurnTable>();
  engine.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto identity = std::make_shared<HttpIdentity>();
  identity->app_version = std::move(app_version);
  engine.http = std::move(identity);
  engine.runtime = &runtime;
  engine.settings = std::make_shared<const Settings>();
  engine.providers_changed =
      std::make_shared<rt::WatchSender<std::uint64_t>>(rt::watch_channel<std::uint64_t>(0).first);
  return engine;
}

}  // namespace orv
