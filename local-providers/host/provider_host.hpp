// Before a provider's agent starts confined: which confinement this machine
// offers, where the agent's program is, which environment it gets, and which
// folders it needs and must never be given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/process/records.hpp"

namespace orv::host {

// The confinement this computer offers. On Linux `AppContainer` stands for
// this executable's own sandbox sub-command (namespaces through bubblewrap
// and Landlock); its payload is the executable's path. `Seatbelt` belongs to
// the macOS variant and is never probed here.
// `Unavailable`: the probe found that this machine cannot confine (Linux
// never runs a provider unconfined, so every confined start then refuses with
// the sandbox error). `None` runs unconfined and is never the probe's answer
// on Linux.
struct SandboxKind {
  enum class Kind : std::uint8_t { Seatbelt = 0, AppContainer = 1, None = 2, Unavailable = 3 };
  Kind kind = Kind::None;
  std::filesystem::path path;  // sandbox-exec, or the own executable

  static SandboxKind none() { return {}; }
  static SandboxKind app_container(std::filesystem::path exe) { return {Kind::AppContainer, std::move(exe)}; }
  static SandboxKind unavailable(std::filesystem::path exe) { return {Kind::Unavailable, std::move(exe)}; }
  bool confined() const noexcept { return kind != Kind::None; }
  friend bool operator==(const SandboxKind&, const SandboxKind&) = default;
};

// `AppContainer` with the running executable's path, or Sandbox
// "the app's own executable is unknown".
Result<SandboxKind> own_exe_sandbox();

struct ProbeOptions {
  std::string bwrap = "/usr/bin/bwrap";
  std::chrono::milliseconds bound = std::chrono::seconds(20);
};
// Confined when Landlock and user namespaces work here: a real launch of
// /bin/true through the executable's sandbox sub-command must succeed.
// Otherwise None.
SandboxKind probe_sandbox_kind(const std::filesystem::path& own_exe, const ProbeOptions& options = {});

// The probe of set-up: the kind (`Unavailable` when the executable is known
// but cannot confine here) and, when a launch with network cannot be
// isolated (pasta missing, or unable to connect a namespace for this user),
// the refusal that such launches get.
struct SandboxProbe {
  SandboxKind kind;
  std::optional<std::string> network_refusal;
};
SandboxProbe probe_sandbox(const std::filesystem::path& own_exe, const ProbeOptions& options = {});

// Sandbox "the sandbox is not available on this machine".
inline constexpr const char* kSandboxUnavailable = "the sandbox is not available on this machine";

// What this module reads of a provider catalogue entry.
struct ProviderProgramEntry {
  std::string id;
  std::string title;
  std::vector<std::string> homes;  // relative to the home folder
  std::optional<std::string> command;
  std::optional<std::filesystem::path> home_override;
  bool antigravity = false;
  std::optional<std::string> home_variable;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ProviderHost {
  SandboxKind sandbox;
  std::filesystem::path data_folder;
  std::filesystem::path scratch_root;
  EnvPairs inherited_env;
  std::filesystem::path home;
  std::string search_path;  // ":"-separated
  // A snapshot of the catalogue; none or empty means no entries.
  std::function<std::vector<ProviderProgramEntry>()> catalogue;
  // The proxy setting: its URL, none, or the setting's own error.
  std::function<Result<std::optional<std::string>>()> proxy;
  // Set when the probe found that a confined launch with network cannot be
  // isolated here: confined provider starts refuse with it.
  std::optional<std::string> network_refusal;
};

// The process environment as (name, value) pairs, in its order.
EnvPairs environment_snapshot();

// PATH's absolute folders, then the home's program folders and
// /usr/local/bin, each once.
std::string prepare_search_path(const EnvPairs& env, const std::filesystem::path& home);

std::optional<std::filesystem::path> find_program(const ProviderHost& host, const ProviderProgramEntry& entry);
// Unavailable "{title} is not installed".
Result<std::filesystem::path> resolve_provider_program(const ProviderHost& host, const ProviderProgramEntry& entry);

bool is_secret_variable(std::string_view name);
bool is_passable_variable(std::string_view name);

// Folders below the home never given to a provider.
const std::vector<std::string>& sandbox_denied_home_paths();

struct ProviderLaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvPairs env;
  std::filesystem::path working_folder;
  std::filesystem::path home;
  std::filesystem::path scratch;
  std::vector<std::filesystem::path> needed_folders;
  std::vector<std::filesystem::path> denied_folders;
};

std::vector<std::filesystem::path> provider_folders(const ProviderHost& host, const ProviderProgramEntry& entry);

Result<ProviderLaunchSpec> provider_environment(const ProviderHost& host, const ProviderProgramEntry& entry,
                                                const std::filesystem::path& program, std::vector<std::string> args,
                                                const std::filesystem::path& scratch, const EnvPairs& extra = {});

// Sandbox "a folder the provider needs cannot be confined safely", or the
// launch_text error.
Result<process::Grant> provider_folder_grant(const std::filesystem::path& home,
                                             const std::vector<std::filesystem::path>& denied,
                                             const std::filesystem::path& folder, bool write);

}  // namespace orv::host
