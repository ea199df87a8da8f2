// The close look at one provider: a fresh health and, where the provider
// offers them, its account, usage limits and balance. Endpoints are asked for
// their model list (forced, keys or not) and their balance; agents are looked
// up, asked for their version and, for Codex and Claude Code, asked whether an
// account is signed in. Every agent run is confined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local-providers/core/json.hpp"
#include "local-providers/engine/provider_health.hpp"

namespace orv {

// The full report of one provider. Fails only when the id is unknown or a
// required agent run cannot run or misses its time limit.
boost::asio::awaitable<Result<ProviderInfo>> probe_account(ProviderEngine engine, std::string id);

// One usage window of a JSON object with "usedPercent" (an integer, clamped
// to 0..100), "windowDurationMins" and "resetsAt"; nothing without a usable
// "usedPercent".
std::optional<AccountLimit> read_limit_window(const json::Value& value);

// An account text: a JSON string, trimmed, without control characters, not
// empty, cut to 120 bytes at a character boundary.
std::optional<std::string> clean_account_text(const json::Value* value);

// The cents of an available balance: a finite JSON number of at most 10^12
// in absolute value, written with two decimals.
std::optional<std::int64_t> balance_cents(const json::Value& value);

// The member of an object by key (the first one), or null.
const json::Value* json_member(const json::Value& value, std::string_view key);

}  // namespace orv
