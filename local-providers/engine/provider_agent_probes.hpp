// The probe of an installed agent: its version run, the minimum version, and
// the account probe of Codex and Claude Code.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "local-providers/engine/provider_health.hpp"

namespace orv {

// `entry` is an agent whose program was found.
boost::asio::awaitable<Result<ProviderInfo>> probe_agent(ProviderEngine engine, ProviderEntry entry);

}  // namespace orv
