// The failure-text classifier: the error kind of a provider failure from its
// text and, when there is one, its HTTP status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "local-providers/core/error.hpp"

namespace orv {

// In this order: status 402 or 429 → UsageLimit; a usage phrase in the
// lower-cased text → UsageLimit; status 401 or 403 → AuthRequired; an
// authentication phrase → AuthRequired; status 500 or more → Unavailable;
// otherwise Protocol.
EngineErrorKind classify_failure(std::string_view text, std::optional<std::uint16_t> status = std::nullopt);

}  // namespace orv
