// What the page and the relay learn about each provider: its health, its
// models, its saved default model and, after a probe, its account. The quick
// report of the whole catalogue never starts a provider and never contacts an
// API-key service; the endpoint check is shared with the probes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local-providers/engine/catalogue.hpp"
#include "local-providers/engine/provider_engine.hpp"

namespace orv {

struct ProviderHealth {
  // In wire order; the wire name is the `state` text.
  enum class State : std::uint8_t { Ready, NotInstalled, Outdated, NeedsSignIn, NeedsKey, Unreachable, Unsupported };

  State state = State::Unsupported;
  std::optional<std::string> version;  // ready: when a probe learned it; outdated: always
  std::string minimum;                 // outdated only

  static ProviderHealth ready(std::optional<std::string> version = std::nullopt) {
    return {State::Ready, std::move(version), {}};
  }
  static ProviderHealth outdated(std::string version, std::string minimum) {
    return {State::Outdated, std::move(version), std::move(minimum)};
  }
  static ProviderHealth of(State state) { return {state, std::nullopt, {}}; }

  friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

// "ready", "not_installed", "outdated", "needs_sign_in", "needs_key", "unreachable", "unsupported".
std::string_view wire_name(ProviderHealth::State state) noexcept;

struct AccountLimit {
  std::uint8_t used_percent = 0;  // 0 to 100
  std::optional<std::uint32_t> window_minutes;
  std::optional<std::int64_t> resets_at;  // as the provider gives it
  friend bool operator==(const AccountLimit&, const AccountLimit&) = default;
};

struct AccountBalance {
  std::int64_t cents = 0;  // hundredths of the currency
  std::string currency;
  friend bool operator==(const AccountBalance&, const AccountBalance&) = default;
};

struct ProviderAccount {
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  std::vector<AccountLimit> limits;
  std::optional<AccountBalance> balance;
  friend bool operator==(const ProviderAccount&, const ProviderAccount&) = default;
};

struct ProviderInfo {
  std::string id;
  std::string title;
  ProviderKind kind = ProviderKind::Subscription;
  ProviderHealth health;
  std::vector<std::string> models;
  std::optional<std::string> default_model;
  ProviderOrigin origin = ProviderOrigin::BuiltIn;
  bool profiles = false;
  std::optional<ProviderAccount> account;
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

// The relay's short form: all four are texts (kind and state as wire names).
struct ProviderSummary {
  std::string id;
  std::string title;
  std::string kind;
  std::string state;
  friend bool operator==(const ProviderSummary&, const ProviderSummary&) = default;
};

// One catalogue entry with its first health; none means an endpoint whose
// check is still to be made.
struct ProviderSnapshotItem {
  ProviderEntry entry;
  std::optional<ProviderHealth> health;
};

// The current catalogue in order: agents are `ready` when their program is
// found and `not_installed` otherwise; endpoints are left undecided.
std::vector<ProviderSnapshotItem> snapshot_providers(const ProviderEngine& engine);

// The health of an endpoint and the model ids its list gave. Without `force`,
// entries that need a key are ready as soon as one is known, without a
// request. Cannot fail: every problem is a health.
boost::asio::awaitable<std::pair<ProviderHealth, std::vector<std::string>>> endpoint_health(
    ProviderEngine engine, ProviderEntry entry, bool force);

ProviderInfo assemble_provider_info(const ProviderEngine& engine, const ProviderEntry& entry, ProviderHealth health,
                                    std::vector<std::string> models, std::optional<ProviderAccount> account);

// The quick report of one snapshot item (an undecided health is checked
// without force); the models are the entry's own.
boost::asio::awaitable<ProviderInfo> describe_provider(ProviderEngine engine, ProviderSnapshotItem item);

// The quick report of the whole catalogue, in catalogue order. The endpoint
// checks run side by side; the list is the same as when they run in turn.
boost::asio::awaitable<std::vector<ProviderInfo>> describe_providers(ProviderEngine engine);

ProviderSummary provider_info_value(const ProviderInfo& info);

// The page form: one JSON object with every key present, in record order.
std::string provider_info_json(const ProviderInfo& info);
// A JSON array of page forms.
std::string provider_list_json(const std::vector<ProviderInfo>& list);

// The text without characters below U+0020 and from U+007F to U+009F.
std::string strip_control_characters(std::string_view text);

}  // namespace orv
