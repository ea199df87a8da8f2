// The changes the page makes to the providers: added servers and account
// profiles, default models, API keys and the proxy. Each edit of the
// preferences holds their lock across the file write and the catalogue
// rebuild, so that after every success the file, the preferences in memory
// and the catalogue agree; then the providers-changed signal is raised.
//
// These calls block (the credential store, the file's flush): run them on a
// blocking thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/engine/provider_engine.hpp"

namespace orv {

// Adds one to the change counter and wakes every receiver. Cannot fail.
void signal_providers_changed(const ProviderEngine& engine);

// The smallest free "custom:<n>" among the servers, and "<base>@<n>" among
// every saved profile.
std::string next_server_id(const Preferences& preferences);
std::string next_profile_id(const Preferences& preferences, std::string_view base_id);

// Each of these wipes `key` / `url` (the whole buffer) on every path.
// Answers the new server's id; the caller probes it afterwards.
Result<std::string> add_custom_server(const ProviderEngine& engine, std::string_view title, std::string_view base_url,
                                      std::optional<std::string>& key);
// Answers the new profile's id. A folder left under the new id (by a removal
// or a save that failed) is emptied, so the profile never inherits the
// account of an earlier one.
Result<std::string> add_account_profile(const ProviderEngine& engine, std::string_view provider_id,
                                        std::string_view name);
Result<void> remove_added_provider(const ProviderEngine& engine, std::string_view provider_id);
Result<void> save_default_model(const ProviderEngine& engine, std::string_view provider_id,
                                const std::optional<std::string>& model);
Result<void> save_byok_key(const ProviderEngine& engine, std::string_view provider_id, std::string& key);
Result<void> delete_byok_key(const ProviderEngine& engine, std::string_view provider_id);
// Answers the proxy setting's page form.
Result<std::string> save_proxy_setting(const ProviderEngine& engine, std::optional<std::string>& url);
Result<std::string> proxy_setting(const ProviderEngine& engine);

}  // namespace orv
