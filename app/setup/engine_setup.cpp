/*
 * Gathers what the start needs from the process, then builds the provider engine and the host that
 * launches provider programs. Reading the process is kept apart from building, so the build
 * depends on the inputs it is handed. The engine shares ownership of the host, while the host's
 * callbacks reach the engine's catalogue and proxy slot through weak references and read their
 * current contents at each call. Settings come first, then the host, then the catalogue, proxy and
 * preferences that fill the engine.
 */
#include "app/setup/engine_setup.hpp"

#include <cstdlib>
#include <system_error>

#include "app/update/desktop_config.hpp"
#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/program_entry.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/proxy.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/process/scratch.hpp"

namespace orv::setup {
namespace {

// Keeps an unset variable (none) apart from one set to an empty string, and copies the value
// because the environment's own storage may change later.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

StartInputs process_start_inputs(std::string version) {
  StartInputs inputs;
  inputs.home = variable("HOME");
  inputs.xdg_config_home = variable("XDG_CONFIG_HOME");
  inputs.environment = host::environment_snapshot();
  inputs.sandbox = host::own_exe_sandbox();
  // The probe needs the application's own executable; a test program that
  // embeds the application keeps the unprobed kind.
  if (inputs.sandbox && process::entered_through_sandbox_main()) {
    // The probe's result replaces the kind found above, so the build sees what a launch on this
    // machine achieved.
    auto probe = host::probe_sandbox(inputs.sandbox->path);
    inputs.sandbox = std::move(probe.kind);
    inputs.network_refusal = std::move(probe.network_refusal);
  }
  inputs.temp_folder = process::user_temp_folder_path();
  inputs.version = std::move(version);
  return inputs;
}

Result<EngineSetup> build_engine(const StartInputs& inputs, rt::Runtime& runtime, std::shared_ptr<KeyStore> key_store) {
  EngineSetup setup;
  // The configuration folder, which is also the data folder on this platform.
  std::optional<std::string_view> xdg;
  // These views point into the strings of `inputs`, which outlive the call.
  if (inputs.xdg_config_home) xdg = *inputs.xdg_config_home;
  std::optional<std::string_view> home_text;
  if (inputs.home) home_text = *inputs.home;
  auto folder = config_folder(xdg, home_text);
  if (!folder) return std::unexpected(folder.error());
  setup.config_folder = *folder;

  // Settings that cannot be used are dropped as a whole, silently.
  setup.settings = load_settings(setup.config_folder / settings_file_name);
  setup.user_agent = update::user_agent(inputs.version);

  // Checked even when the configuration folder was resolved. An empty HOME is not absolute, so it
  // is refused here too.
  if (!inputs.home || !std::filesystem::path(*inputs.home).is_absolute()) {
    return std::unexpected(new_engine_error(EngineErrorKind::Sandbox, "the home directory is unknown"));
  }
  if (!inputs.sandbox) {
    return std::unexpected(new_engine_error(EngineErrorKind::Sandbox, "the app's own executable is unknown"));
  }
  std::filesystem::path home = *inputs.home;
  std::error_code ignored;
  // Resolves links in the home path. If that fails, for example because the folder does not exist,
  // the path is kept as given.
  if (auto canonical = std::filesystem::canonical(home, ignored); !ignored) home = canonical;

  setup.engine = make_provider_engine(runtime, key_store, inputs.version);
  auto host = std::make_shared<host::ProviderHost>();
  host->sandbox = *inputs.sandbox;
  host->network_refusal = inputs.network_refusal;
  // Scratch folders live in the per-user temporary folder: one that another
  // user made first, or a link, would let them choose what gets bound
  // writable into a sandbox, so nothing runs confined then.
  if (host->sandbox.kind == host::SandboxKind::Kind::AppContainer && !process::check_user_temp_folder(inputs.temp_folder)) {
    // Only the kind changes. The executable's path is kept.
    host->sandbox = host::SandboxKind::unavailable(host->sandbox.path);
  }
  host->data_folder = setup.config_folder;
  host->scratch_root = inputs.temp_folder / "orvesta-desktop-turns";
  host->inherited_env = inputs.environment;
  host->home = home;
  host->search_path = host::prepare_search_path(inputs.environment, home);
  // Weak, so the callback does not keep the catalogue alive. Once it is gone, the host gets an
  // empty program list.
  std::weak_ptr<ProviderCatalogue> catalogue = setup.engine.catalogue;
  host->catalogue = [catalogue] {
    std::vector<host::ProviderProgramEntry> programs;
    if (auto shared = catalogue.lock()) {
      for (const auto& entry : *shared->snapshot()) programs.push_back(program_entry(entry));
    }
    return programs;
  };
  std::weak_ptr<ProxySlot> proxy = setup.engine.proxy;
  // No value means no proxy is set, or that the slot is gone. A stored failure is passed on as an
  // error, so it is not mistaken for a direct connection.
  host->proxy = [proxy]() -> Result<std::optional<std::string>> {
    auto slot = proxy.lock();
    if (!slot) return std::optional<std::string>();
    auto value = read_proxy_setting(*slot);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*value)->client_url.view()));
  };
  // From here the host is shared as const, so its fields must all be filled above this line.
  setup.host = host;
  setup.engine.host = host;
  setup.engine.settings = std::make_shared<const Settings>(setup.settings);
  setup.engine.data_folder = setup.config_folder;

  // Fills the catalogue with default preferences first. The second rebuild below applies the
  // loaded ones to the same settings and folder.
  rebuild_provider_catalogue(*setup.engine.catalogue, setup.settings, Preferences{}, setup.config_folder);
  store_proxy_setting(*setup.engine.proxy, saved_proxy_setting(*key_store));
  Preferences preferences = load_preferences(setup.config_folder / preferences_file_name);
  rebuild_provider_catalogue(*setup.engine.catalogue, setup.settings, preferences, setup.config_folder);
  {
    std::lock_guard lock(setup.engine.preferences->mutex);
    // Moves the preferences out, so this must stay after the rebuild that reads them.
    setup.engine.preferences->value = std::move(preferences);
  }
  return setup;
}

}  // namespace orv::setup
