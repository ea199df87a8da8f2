// The provider catalogue: every local model supplier the application knows.
// Fifteen built-in entries, the agents declared in the settings file, and the
// servers and account profiles kept in the preferences. It is rebuilt whole
// whenever its inputs change and published as one immutable shared list;
// readers work on a snapshot and never change an entry in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/settings.hpp"

namespace orv {

// Stored in one byte; the numbers and wire names are what the page and the relay see.
enum class ProviderOrigin : std::uint8_t { BuiltIn = 0, Server = 1, Profile = 2 };
enum class ProviderKind : std::uint8_t { Subscription = 0, Acp = 1, ApiKey = 2, LocalModel = 3 };

// "built_in", "server", "profile".
std::string_view wire_name(ProviderOrigin origin) noexcept;
// "subscription", "acp", "api_key", "local_model".
std::string_view wire_name(ProviderKind kind) noexcept;

// How a provider is driven. The first four run as confined child processes;
// an endpoint is reached over HTTP and has no command.
struct LaunchAntigravity {
  friend bool operator==(const LaunchAntigravity&, const LaunchAntigravity&) = default;
};
struct LaunchCodex {
  friend bool operator==(const LaunchCodex&, const LaunchCodex&) = default;
};
struct LaunchClaude {
  friend bool operator==(const LaunchClaude&, const LaunchClaude&) = default;
};
struct LaunchAcp {
  std::vector<std::string> args;  // the arguments that make the program speak ACP
  friend bool operator==(const LaunchAcp&, const LaunchAcp&) = default;
};
struct LaunchEndpoint {
  std::string base;        // base address of an OpenAI-compatible API
  bool needs_key = false;  // exactly when the entry's kind is ApiKey
  friend bool operator==(const LaunchEndpoint&, const LaunchEndpoint&) = default;
};
using ProviderLaunch = std::variant<LaunchAntigravity, LaunchCodex, LaunchClaude, LaunchAcp, LaunchEndpoint>;

struct ProgramVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ProgramVersion&, const ProgramVersion&) = default;
};

struct ProviderEntry {
  std::string id;                    // the key everything refers to a provider by
  std::string title;                 // shown to the person
  std::vector<std::string> models;   // offered before any probe
  std::vector<std::string> homes;    // relative to the person's home folder
  std::optional<std::filesystem::path> command;        // bare name or absolute path
  std::optional<std::filesystem::path> home_override;  // account profiles with a home variable
  ProviderLaunch launch;
  std::optional<std::string> home_variable;  // e.g. "CODEX_HOME"
  std::optional<std::string> login_command;  // for sign-in in a terminal
  std::optional<std::string> balance_path;   // relative to the base address
  std::optional<ProgramVersion> minimum_version;
  ProviderOrigin origin = ProviderOrigin::BuiltIn;
  ProviderKind kind = ProviderKind::Subscription;

  bool is_endpoint() const noexcept { return std::holds_alternative<LaunchEndpoint>(launch); }
  const LaunchEndpoint* endpoint() const noexcept { return std::get_if<LaunchEndpoint>(&launch); }

  friend bool operator==(const ProviderEntry&, const ProviderEntry&) = default;
};

using ProviderList = std::shared_ptr<const std::vector<ProviderEntry>>;

// The published list behind a reader-writer lock. The lock is held only to
// copy or swap the shared pointer.
class ProviderCatalogue {
 public:
  ProviderCatalogue();  // an empty list
  ProviderList snapshot() const;
  void publish(ProviderList list);

 private:
  mutable std::shared_mutex mutex_;
  ProviderList list_;
};

// The fifteen built-in entries in catalogue order.
std::vector<ProviderEntry> built_in_providers();

// The folder that holds the account profiles' home folders: beside the data
// folder, named after its full last name followed by "-profiles".
std::filesystem::path profiles_folder(const std::filesystem::path& data_folder);
// The profile id with every ":" and "@" replaced by "-" (codex@2 gives codex-2).
std::string profile_folder_name(std::string_view profile_id);

// Whether an entry may carry account profiles: a built-in with a home
// variable, or a built-in API-key service.
bool offers_profiles(const ProviderEntry& entry) noexcept;

// The whole catalogue from the built-ins, the settings and the preferences.
std::vector<ProviderEntry> build_provider_catalogue(const Settings& settings, const Preferences& preferences,
                                                    const std::filesystem::path& data_folder);
// Builds the catalogue and publishes it in one swap. Cannot fail.
void rebuild_provider_catalogue(ProviderCatalogue& catalogue, const Settings& settings,
                                const Preferences& preferences, const std::filesystem::path& data_folder);

// A copy of the first entry with exactly this id, or `InvalidRequest` "unknown provider".
Result<ProviderEntry> find_provider(const ProviderCatalogue& catalogue, std::string_view id);
// As find_provider, for entries that take an API key (kind ApiKey or origin
// Server); others give `InvalidRequest` "this provider takes no API key".
Result<ProviderEntry> api_key_provider(const ProviderCatalogue& catalogue, std::string_view id);

}  // namespace orv
