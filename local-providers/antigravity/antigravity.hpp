// Antigravity runs as an Agent Client Protocol agent ("acp") with a home
// folder of its own, "agy-home" in the application's data folder, which
// keeps its sign-in between turns. Versions before 1.5.1 run no turn.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "local-providers/acp/acp.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/host/provider_host.hpp"

namespace orv {

inline constexpr VersionTriple kAntigravityMinimum{1, 5, 1};
inline constexpr std::string_view kAntigravityHome = "agy-home";

// Nothing, or `Unavailable` "Antigravity X.Y.Z is older than 1.5.1" when the
// result's "agentInfo"/"version" reads as an older version. A missing version,
// or one without three numbers, is not checked.
std::optional<EngineError> check_antigravity_version(const boost::json::value& initialize_result);

// The program found on the search path, the home folder made when missing
// (`Sandbox` "Antigravity's home cannot be created"), and the launch with
// GEMINI_HOME set to it and the single argument "acp".
Result<host::ProviderLaunchSpec> antigravity_launch(const host::ProviderHost& host,
                                                    const host::ProviderProgramEntry& entry,
                                                    const std::filesystem::path& scratch);

}  // namespace orv
