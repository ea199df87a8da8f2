/*
 * Carries out the person's changes to providers: added servers and profiles, default models, API
 * keys and the proxy. Changes to the preferences go through `edit_preferences`, which holds their
 * mutex while it edits a copy, saves it, rebuilds the catalogue and takes the copy over. Keys and
 * the proxy go to the key store instead and touch no preferences. Inputs are checked before
 * anything is stored, and a change to providers or keys ends by raising a counter that watchers
 * listen to.
 */
#include "local-providers/engine/provider_edits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <system_error>

#include "local-providers/core/secret.hpp"
#include "local-providers/core/utf8.hpp"
#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/key_store.hpp"
#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/proxy.hpp"
#include "local-providers/engine/settings_rules.hpp"

namespace orv {
namespace {

constexpr std::string_view name_message = "a name takes 1 to 48 characters";

// Wipes a received secret text on every way out of the call.
struct WipeOnExit {
  // Points at the caller's own string, so the text is wiped there and not in a copy. The string
  // must outlive this object.
  std::string* text;
  ~WipeOnExit() {
    if (text) wipe_string(*text);
  }
};
struct WipeOptionalOnExit {
  std::optional<std::string>* text;
  ~WipeOptionalOnExit() {
    // Both levels are tested: no pointer, or an optional that holds no text, leaves nothing to
    // wipe.
    if (text && *text) wipe_string(**text);
  }
};

Result<void> store_missing() { return fail(EngineErrorKind::Unavailable, key_store_unavailable_message); }

// "custom:" or "<base>@" followed by n: the smallest n from 1 whose id is not in `taken`.
template <class Taken>
std::string first_free_id(std::string_view prefix, const Taken& taken) {
  // Gaps are filled first: with "custom:1" and "custom:3" taken the answer is "custom:2". An id
  // can therefore come back after a removal, which is why adding and removing both clear what was
  // stored under it.
  for (std::uint64_t n = 1;; ++n) {
    std::string id(prefix);
    id += std::to_string(n);
    if (!taken(id)) return id;
  }
}

// A fresh, empty folder for a profile, closed to everybody else: whatever an
// earlier profile of the same id left there is removed first.
Result<void> make_profile_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  auto refuse = [] { return fail(EngineErrorKind::Unavailable, "the profile's folder could not be created"); };
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return refuse();
  ::chmod(root.c_str(), 0700);
  // A folder that does not exist is no error here, so the first use of an id passes too.
  std::filesystem::remove_all(folder, error);
  if (error) return refuse();
  // `mkdir` fails when the name exists, so success proves that the folder is new and empty. The
  // mode is given at creation, which leaves no moment when others could open it.
  if (::mkdir(folder.c_str(), 0700) != 0) return refuse();
  return {};
}

// Removes a profile's folder, only when it lies directly in the profiles folder.
Result<void> remove_profile_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  // Both paths are compared as text after normalising. With the root "/data/profiles",
  // "/data/profiles/a" qualifies, while "/data/profiles/a/b" is left alone and the call still
  // succeeds.
  if (folder.parent_path().lexically_normal() != root.lexically_normal()) return {};
  std::error_code error;
  // Looks at the name itself and does not follow a link. `remove_all` behaves the same way, so a
  // link is removed and its target stays.
  auto status = std::filesystem::symlink_status(folder, error);
  if (error || !std::filesystem::exists(status)) return {};
  std::filesystem::remove_all(folder, error);
  if (error) return fail(EngineErrorKind::Unavailable, "the profile's folder could not be removed");
  return {};
}

// The preferences edit: lock, work on a copy, write the file, rebuild the
// catalogue, replace the held preferences. `after` runs still under the lock
// once the edit took effect; its failure is answered after the signal.
Result<void> edit_preferences(const ProviderEngine& engine, const std::function<Result<void>(Preferences&)>& change,
                              const std::function<Result<void>()>& after = {}) {
  if (!engine.preferences || !engine.catalogue) return fail(EngineErrorKind::Protocol, "the preferences are poisoned");
  Result<void> late;
  {
    // Held from reading the value to replacing it, so two edits cannot start from the same state
    // and lose one of the changes. `change` and `after` must not take this mutex again.
    std::lock_guard lock(engine.preferences->mutex);
    Preferences copy = engine.preferences->value;
    // Returning here leaves the file, the catalogue and the held preferences as they were, and
    // sends no signal.
    if (auto changed = change(copy); !changed) return changed;
    // The file comes before memory: if it cannot be written, the running engine goes on with the
    // old preferences, which still match the disk.
    if (auto saved = save_preferences(copy, engine.data_folder / preferences_file_name); !saved) return saved;
    // Has to come before the next statement, which moves `copy` away.
    rebuild_provider_catalogue(*engine.catalogue, engine.settings ? *engine.settings : Settings{}, copy,
                               engine.data_folder);
    engine.preferences->value = std::move(copy);
    if (after) late = after();
  }
  // Sent after the block has released the mutex, so a woken listener can take it at once. It is
  // sent even when `after` failed, because the edit itself is already in effect.
  signal_providers_changed(engine);
  return late;
}

}  // namespace

// The number has no meaning beyond having changed. An engine without the channel simply signals
// nobody.
void signal_providers_changed(const ProviderEngine& engine) {
  if (engine.providers_changed) engine.providers_changed->send_modify([](std::uint64_t& n) { ++n; });
}

// The id is free only with respect to the preferences passed in. Call it on the copy inside an
// edit, under the lock, or two adds could choose the same id.
std::string next_server_id(const Preferences& preferences) {
  return first_free_id("custom:", [&](const std::string& id) {
    return std::ranges::any_of(preferences.servers, [&](const Server& s) { return s.id == id; });
  });
}

std::string next_profile_id(const Preferences& preferences, std::string_view base_id) {
  std::string prefix(base_id);
  prefix += '@';
  return first_free_id(prefix, [&](const std::string& id) {
    return std::ranges::any_of(preferences.profiles, [&](const Profile& p) { return p.id == id; });
  });
}

// The key comes as a mutable reference so that the caller's text can be wiped, whether the call
// succeeds or fails.
Result<std::string> add_custom_server(const ProviderEngine& engine, std::string_view title, std::string_view base_url,
                                      std::optional<std::string>& key) {
  WipeOptionalOnExit wipe{&key};
  auto name = check_name(title);
  if (!name) return fail(EngineErrorKind::InvalidRequest, name_message);
  auto base = check_server_address(base_url);
  if (!base) return std::unexpected(base.error());
  std::optional<SecretString> secret;
  // A key that is absent or only white space means a server without a key, not an error.
  if (key && !utf8::trim_white_space(*key).empty()) {
    auto checked = check_api_key(*key);
    if (!checked) return std::unexpected(checked.error());
    secret = std::move(*checked);
  }
  if (!engine.key_store) return std::unexpected(store_missing().error());

  std::string id;
  auto edited = edit_preferences(engine, [&](Preferences& copy) -> Result<void> {
    // Counted under the lock. Checked earlier, two adds could both see 15 servers and end with 17.
    if (copy.servers.size() >= max_saved_servers) {
      return fail(EngineErrorKind::InvalidRequest, "at most 16 servers can be added");
    }
    id = next_server_id(copy);
    // A key left under a reused id must not reach the new server.
    auto stored = secret ? engine.key_store->key_store_save(id, *secret) : engine.key_store->key_store_delete(id);
    // The key store is settled before the server is listed, so a failure there adds no server.
    if (!stored) return stored;
    copy.servers.push_back(Server{id, *name, *base});
    return {};
  });
  if (!edited) return std::unexpected(edited.error());
  return id;
}

Result<std::string> add_account_profile(const ProviderEngine& engine, std::string_view provider_id,
                                        std::string_view name_text) {
  if (!engine.catalogue) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = find_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(entry.error());
  // Checked on the catalogue entry, before any lock is taken or anything is stored.
  if (!offers_profiles(*entry)) return fail(EngineErrorKind::InvalidRequest, "this provider takes no profiles");
  auto name = check_name(name_text);
  if (!name) return fail(EngineErrorKind::InvalidRequest, name_message);
  if (!engine.key_store) return std::unexpected(store_missing().error());
  const auto root = profiles_folder(engine.data_folder);

  std::string id;
  auto edited = edit_preferences(engine, [&](Preferences& copy) -> Result<void> {
    if (copy.profiles.size() >= max_saved_profiles) {
      return fail(EngineErrorKind::InvalidRequest, "at most 16 profiles can be added");
    }
    id = next_profile_id(copy, entry->id);
    // A key left under a reused id must not pass to the new profile.
    if (auto deleted = engine.key_store->key_store_delete(id); !deleted) return deleted;
    // A folder is made only for a provider whose program can be pointed at another home through a
    // variable. Failing to make it stops the edit, so no profile is saved without its folder.
    if (entry->home_variable) {
      if (auto made = make_profile_folder(root, root / profile_folder_name(id)); !made) return made;
    }
    copy.profiles.push_back(Profile{id, entry->id, *name});
    return {};
  });
  if (!edited) return std::unexpected(edited.error());
  return id;
}

Result<void> remove_added_provider(const ProviderEngine& engine, std::string_view provider_id) {
  if (!engine.catalogue) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = find_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(entry.error());
  if (entry->origin == ProviderOrigin::BuiltIn) {
    return fail(EngineErrorKind::InvalidRequest, "a built-in provider cannot be removed");
  }
  if (!engine.key_store) return store_missing();
  // The key goes first. If that fails, the provider is still listed and the removal can be tried
  // again; the other way round a key could stay behind with no entry to reach it by.
  if (auto deleted = engine.key_store->key_store_delete(entry->id); !deleted) return deleted;

  const auto root = profiles_folder(engine.data_folder);
  // The folder goes under the preferences lock: an add that reuses the id
  // takes the same lock, so it can never make its fresh folder first and
  // then see this removal delete it.
  std::function<Result<void>()> remove_folder;
  if (entry->home_override) {
    // Captures `root` and `entry` by reference, which is valid because `edit_preferences` calls it
    // before returning.
    remove_folder = [&] { return remove_profile_folder(root, *entry->home_override); };
  }
  return edit_preferences(
      engine,
      [&](Preferences& copy) -> Result<void> {
        const auto servers = copy.servers.size();
        const auto profiles = copy.profiles.size();
        std::erase_if(copy.servers, [&](const Server& s) { return s.id == entry->id; });
        std::erase_if(copy.profiles, [&](const Profile& p) { return p.id == entry->id; });
        // Unchanged sizes mean that nothing was erased, for example because another removal
        // finished between the lookup above and this lock. The edit is then refused, and the
        // folder removal does not run.
        if (copy.servers.size() == servers && copy.profiles.size() == profiles) {
          return fail(EngineErrorKind::InvalidRequest, "no such server or profile");
        }
        // The id may be given out again, and the next holder must not inherit this choice.
        copy.default_models.erase(entry->id);
        return {};
      },
      remove_folder);
}

Result<void> save_default_model(const ProviderEngine& engine, std::string_view provider_id,
                                const std::optional<std::string>& model) {
  if (!engine.catalogue) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = find_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(entry.error());
  // No model and the word "default" mean the same: the saved choice is erased. "default" is thus
  // never stored as a model id and skips the check below.
  const bool clear = !model || *model == "default";
  if (!clear) {
    if (auto checked = check_model_id(*model); !checked) return checked;
  }
  return edit_preferences(engine, [&](Preferences& copy) -> Result<void> {
    if (clear) {
      copy.default_models.erase(entry->id);
    } else {
      copy.default_models[entry->id] = *model;
    }
    return {};
  });
}

Result<void> save_byok_key(const ProviderEngine& engine, std::string_view provider_id, std::string& key) {
  WipeOnExit wipe{&key};
  if (!engine.catalogue) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = api_key_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(entry.error());
  auto secret = check_api_key(key);
  if (!secret) return std::unexpected(secret.error());
  if (!engine.key_store) return store_missing();
  if (auto saved = engine.key_store->key_store_save(entry->id, *secret); !saved) return saved;
  // Keys are not part of the preferences, so this does not go through `edit_preferences` and has
  // to send the signal itself.
  signal_providers_changed(engine);
  return {};
}

Result<void> delete_byok_key(const ProviderEngine& engine, std::string_view provider_id) {
  if (!engine.catalogue) return fail(EngineErrorKind::InvalidRequest, "unknown provider");
  auto entry = api_key_provider(*engine.catalogue, provider_id);
  if (!entry) return std::unexpected(entry.error());
  if (!engine.key_store) return store_missing();
  if (auto deleted = engine.key_store->key_store_delete(entry->id); !deleted) return deleted;
  signal_providers_changed(engine);
  return {};
}

Result<std::string> save_proxy_setting(const ProviderEngine& engine, std::optional<std::string>& url) {
  WipeOptionalOnExit wipe{&url};
  if (!engine.key_store || !engine.proxy) return std::unexpected(store_missing().error());
  if (url && !utf8::trim_white_space(*url).empty()) {
    auto proxy = check_proxy_url(utf8::trim_white_space(*url));
    if (!proxy) return std::unexpected(proxy.error());
    // The key store comes first, so when saving fails the engine goes on using its previous proxy.
    if (auto saved = engine.key_store->key_store_save(proxy_account, proxy->client_url); !saved) {
      return std::unexpected(saved.error());
    }
    // Built from a clone before the next line moves the proxy into the engine.
    std::string page = proxy_setting_page_json(proxy->clone());
    store_proxy_setting(*engine.proxy, std::move(*proxy));
    return page;
  }
  // No text, or only white space, removes the saved address and puts the engine back on the
  // system's proxy.
  if (auto deleted = engine.key_store->key_store_delete(proxy_account); !deleted) {
    return std::unexpected(deleted.error());
  }
  store_proxy_setting(*engine.proxy, SystemProxy{});
  return proxy_setting_page_json(std::nullopt);
}

Result<std::string> proxy_setting(const ProviderEngine& engine) {
  // An engine without a proxy holder answers with the same page as one whose address was just
  // cleared.
  if (!engine.proxy) return proxy_setting_page_json(std::nullopt);
  auto proxy = read_proxy_setting(*engine.proxy);
  if (!proxy) return std::unexpected(proxy.error());
  return proxy_setting_page_json(*proxy);
}

}  // namespace orv
