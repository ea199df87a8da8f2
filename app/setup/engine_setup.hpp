// What the set-up hook prepares before the window exists: the folders, the
// provider settings, the values that confine and find provider programs, the
// saved proxy, the preferences, and the provider engine built from them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/provider_engine.hpp"
#include "local-providers/engine/settings.hpp"
#include "local-providers/host/provider_host.hpp"

namespace orv::setup {

// What the set-up reads of the process; tests pass their own.
struct StartInputs {
  std::optional<std::string> home;             // $HOME
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME
  host::EnvPairs environment;                  // the whole environment, in order
  Result<host::SandboxKind> sandbox = host::SandboxKind::none();  // the own executable's confinement
  // Set when the probe found that a confined launch with network cannot be
  // isolated on this machine.
  std::optional<std::string> network_refusal;
  // The per-user temporary folder: made and checked by the set-up (0700,
  // this user's, not a link); when the check fails nothing runs confined.
  std::filesystem::path temp_folder;
  std::string version;                         // the application's version
};

// The inputs of this process.
StartInputs process_start_inputs(std::string version);

struct EngineSetup {
  std::filesystem::path config_folder;  // also the data folder
  std::string user_agent;
  std::shared_ptr<const host::ProviderHost> host;
  ProviderEngine engine;
  Settings settings;
};

// The inputs read the sandbox kind from a real confined launch (the probe):
// where it fails, the kind is `Unavailable` and every confined start refuses
// with the sandbox error.
//
// Builds everything in the set-up's order. Fails when the configuration
// folder cannot be resolved (`unavailable`), when HOME is missing or
// relative (`sandbox` "the home directory is unknown"), and when the own
// executable is unknown (`sandbox` "the app's own executable is unknown").
// Settings and preferences that cannot be read or break a rule are dropped
// silently; a credential-store failure or an invalid saved proxy is kept in
// the engine's proxy slot.
Result<EngineSetup> build_engine(const StartInputs& inputs, rt::Runtime& runtime, std::shared_ptr<KeyStore> key_store);

}  // namespace orv::setup
