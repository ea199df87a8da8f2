/*
 * Assembles the provider list in layers and hands it out as shared immutable snapshots. Built-ins
 * come first, then agents from the settings; overrides for commands and local addresses are
 * applied to those two layers before servers and, last, account profiles are added. The order
 * matters, because a profile is a copy of a built-in entry and must inherit its overrides. Lookups
 * take one snapshot and return a copy, so a rebuild running at the same time can't disturb them.
 */
#include "local-providers/engine/catalogue.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "local-providers/engine/settings_rules.hpp"
#include "orv/engine_build_settings.hpp"

namespace orv {
namespace {

std::string https_base(std::string_view host, std::string_view path) {
  std::string base = "https://";
  base += host;
  base += path;
  return base;
}

// The kind is derived from the launch alternative, so it must be read before `launch` is moved
// into the entry. Origin keeps its default, BuiltIn, also for agents declared in the settings.
ProviderEntry agent(std::string_view id, std::string_view title, ProviderLaunch launch, std::string_view command,
                    std::vector<std::string> homes) {
  ProviderEntry entry;
  entry.id = id;
  entry.title = title;
  entry.kind = std::holds_alternative<LaunchAcp>(launch) ? ProviderKind::Acp : ProviderKind::Subscription;
  entry.launch = std::move(launch);
  entry.command = std::filesystem::path(command);
  entry.homes = std::move(homes);
  return entry;
}

// Deriving `needs_key` from the kind keeps the two from disagreeing. No command is set, and the
// catalogue builder relies on that to tell endpoints from programs.
ProviderEntry endpoint(std::string_view id, std::string_view title, std::string base, ProviderKind kind) {
  ProviderEntry entry;
  entry.id = id;
  entry.title = title;
  entry.kind = kind;
  entry.launch = LaunchEndpoint{.base = std::move(base), .needs_key = kind == ProviderKind::ApiKey};
  return entry;
}

}  // namespace

std::string_view wire_name(ProviderOrigin origin) noexcept {
  switch (origin) {
    case ProviderOrigin::BuiltIn: return "built_in";
    case ProviderOrigin::Server: return "server";
    case ProviderOrigin::Profile: return "profile";
  }
  // Reached only when the value matches no enumerator, such as a number cast to the type.
  return "built_in";
}

std::string_view wire_name(ProviderKind kind) noexcept {
  switch (kind) {
    case ProviderKind::Subscription: return "subscription";
    case ProviderKind::Acp: return "acp";
    case ProviderKind::ApiKey: return "api_key";
    case ProviderKind::LocalModel: return "local_model";
  }
  return "subscription";
}

// Starts with an empty list, not a null pointer, so that readers can dereference a snapshot
// without a check.
ProviderCatalogue::ProviderCatalogue() : list_(std::make_shared<const std::vector<ProviderEntry>>()) {}

// The returned pointer keeps its list alive even after a later publish replaces it.
ProviderList ProviderCatalogue::snapshot() const {
  std::shared_lock lock(mutex_);
  return list_;
}

void ProviderCatalogue::publish(ProviderList list) {
  // Keeps the never-null rule for callers that pass null, and allocates before the lock is taken.
  if (!list) list = std::make_shared<const std::vector<ProviderEntry>>();
  std::unique_lock lock(mutex_);
  list_.swap(list);
  lock.unlock();
  // The old list is released here, outside the lock, when this was its last holder.
}

// Each `list.back()` line refines the entry pushed just above it, so the two must stay together
// when entries are moved or inserted.
std::vector<ProviderEntry> built_in_providers() {
  std::vector<ProviderEntry> list;
  list.reserve(15);

  list.push_back(agent("antigravity", "Antigravity", LaunchAntigravity{}, "agy", {}));
  list.back().minimum_version = ProgramVersion{1, 5, 1};

  list.push_back(agent("codex", "Codex", LaunchCodex{}, "codex", {".codex"}));
  list.back().home_variable = "CODEX_HOME";
  list.back().models = {"gpt-5.5", "gpt-5.5-codex"};

  list.push_back(agent("claude", "Claude Code", LaunchClaude{}, "claude", {".claude", ".claude.json"}));
  list.back().home_variable = "CLAUDE_CONFIG_DIR";
  list.back().login_command = "claude auth login";
  list.back().models = {"sonnet", "opus", "haiku"};

  list.push_back(agent("acp:gemini", "Gemini CLI", LaunchAcp{{"--acp"}}, "gemini", {".gemini"}));
  list.push_back(agent("acp:opencode", "OpenCode", LaunchAcp{{"acp"}}, "opencode",
                       {".config/opencode", ".local/share/opencode"}));
  list.push_back(agent("acp:kiro", "Kiro", LaunchAcp{{"acp", "--agent-engine=v3", "--auth-method=cli"}}, "kiro-cli",
                       {".kiro", "Library/Application Support/kiro-cli"}));
  list.push_back(agent("acp:kimi", "Kimi Code", LaunchAcp{{"acp"}}, "kimi", {".kimi"}));
  list.back().home_variable = "KIMI_SHARE_DIR";
  list.back().login_command = "kimi login";

  list.push_back(endpoint("byok:openrouter", "OpenRouter", https_base(build::openrouter_api_host, "/api/v1"),
                          ProviderKind::ApiKey));
  list.push_back(endpoint("byok:openai", "OpenAI", https_base(build::openai_api_host, "/v1"), ProviderKind::ApiKey));
  list.push_back(
      endpoint("byok:anthropic", "Anthropic", https_base(build::anthropic_api_host, "/v1"), ProviderKind::ApiKey));
  list.push_back(endpoint("byok:google", "Google AI", https_base(build::google_ai_api_host, "/v1beta/openai"),
                          ProviderKind::ApiKey));
  list.push_back(
      endpoint("byok:moonshot", "Moonshot", https_base(build::moonshot_api_host, "/v1"), ProviderKind::ApiKey));
  list.back().balance_path = "users/me/balance";

  // These addresses are defaults: they need no key, so an address in the settings under the same
  // id replaces them.
  list.push_back(endpoint("local:ollama", "Ollama", "http://127.0.0.1:11434/v1", ProviderKind::LocalModel));
  list.push_back(endpoint("local:lmstudio", "LM Studio", "http://127.0.0.1:1234/v1", ProviderKind::LocalModel));
  list.push_back(endpoint("local:mlx", "MLX", "http://127.0.0.1:8080/v1", ProviderKind::LocalModel));
  return list;
}

std::filesystem::path profiles_folder(const std::filesystem::path& data_folder) {
  // "a/b/" names the folder b: its last name is taken without the trailing separator.
  auto folder = data_folder;
  if (!folder.has_filename()) folder = folder.parent_path();
  // Uses the full name, not the stem, so dots survive: "/x/app.v2/" gives "/x/app.v2-profiles".
  auto name = folder.filename().string() + "-profiles";
  return folder.parent_path() / name;
}

std::string profile_folder_name(std::string_view profile_id) {
  std::string name(profile_id);
  std::ranges::replace_if(name, [](char c) { return c == ':' || c == '@'; }, '-');
  return name;
}

// The origin test is what keeps out added servers of kind ApiKey, and profiles, which inherit
// their base's home variable or kind.
bool offers_profiles(const ProviderEntry& entry) noexcept {
  return entry.origin == ProviderOrigin::BuiltIn && (entry.home_variable.has_value() || entry.kind == ProviderKind::ApiKey);
}

std::vector<ProviderEntry> build_provider_catalogue(const Settings& settings, const Preferences& preferences,
                                                    const std::filesystem::path& data_folder) {
  auto profiles_root = profiles_folder(data_folder);
  auto list = built_in_providers();

  for (const auto& declared : settings.acp_agents) {
    // The prefix sets declared agents apart: id "x" becomes "acp:custom:x", which is also the key
    // a binary override must use.
    list.push_back(agent("acp:custom:" + declared.id, declared.title, LaunchAcp{declared.args}, declared.command, {}));
  }

  for (auto& entry : list) {
    // An override naming an endpoint is ignored, since an endpoint has no command to replace.
    if (auto it = settings.binaries.find(entry.id); it != settings.binaries.end() && entry.command) {
      entry.command = std::filesystem::path(it->second);
    }
    auto* launch = std::get_if<LaunchEndpoint>(&entry.launch);
    // Only keyless endpoints can be moved; API-key services keep their fixed address, so a saved
    // key goes to no address taken from this setting.
    if (auto it = settings.local_endpoints.find(entry.id);
        it != settings.local_endpoints.end() && launch != nullptr && !launch->needs_key) {
      launch->base = it->second;
    }
  }

  for (const auto& server : preferences.servers) {
    // A loopback server counts as a local model and its launch is marked as needing no key, though
    // one may still be saved for it.
    auto kind = is_loopback_http_url(server.base) ? ProviderKind::LocalModel : ProviderKind::ApiKey;
    auto entry = endpoint(server.id, server.title, server.base, kind);
    entry.origin = ProviderOrigin::Server;
    list.push_back(std::move(entry));
  }

  // A profile copies an eligible built-in entry. Profiles are never eligible
  // themselves, so the search stops before the first of them.
  const auto bases = list.size();
  for (const auto& profile : preferences.profiles) {
    // The end of the range is recomputed from the index each round, because the push_back below
    // may reallocate and invalidate iterators. For the same reason `base` isn't used after that
    // push.
    auto base = std::find_if(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(bases),
                             [&](const ProviderEntry& entry) { return entry.id == profile.base && offers_profiles(entry); });
    // A profile whose base is unknown or not eligible is left out without an error.
    if (base == list.begin() + static_cast<std::ptrdiff_t>(bases)) continue;
    ProviderEntry entry = *base;
    entry.id = profile.id;
    entry.title = base->title + " (" + profile.name + ")";
    // The base account's home folders don't belong to the profile. With data folder "/x/data",
    // profile "codex@2" gets "/x/data-profiles/codex-2" instead; an API-key profile without a home
    // variable gets no folder.
    entry.homes.clear();
    entry.home_override.reset();
    if (base->home_variable) entry.home_override = profiles_root / profile_folder_name(profile.id);
    entry.origin = ProviderOrigin::Profile;
    list.push_back(std::move(entry));
  }
  return list;
}

void rebuild_provider_catalogue(ProviderCatalogue& catalogue, const Settings& settings,
                                const Preferences& preferences, const std::filesystem::path& data_folder) {
  // The list is complete before publish takes the lock, so readers see the old list or the new
  // one, never a partial one.
  catalogue.publish(std::make_shared<const std::vector<ProviderEntry>>(
      build_provider_catalogue(settings, preferences, data_folder)));
}

Result<ProviderEntry> find_provider(const ProviderCatalogue& catalogue, std::string_view id) {
  // Holding the snapshot in a local keeps the list alive while it is searched and the match is
  // copied.
  auto list = catalogue.snapshot();
  auto it = std::ranges::find(*list, id, &ProviderEntry::id);
  if (it == list->end()) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  return *it;
}

Result<ProviderEntry> api_key_provider(const ProviderCatalogue& catalogue, std::string_view id) {
  auto entry = find_provider(catalogue, id);
  if (!entry) return entry;
  // The origin is tested too because a loopback server has kind LocalModel yet may hold a key.
  if (entry->kind != ProviderKind::ApiKey && entry->origin != ProviderOrigin::Server) {
    return fail(EngineErrorKind::InvalidRequest, "this provider takes no API key");
  }
  return entry;
}

}  // namespace orv
