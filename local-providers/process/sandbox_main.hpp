// The executable's entry: decides between its three roles from the command
// line alone, before anything of the application is built.
#pragma once

#include <functional>

#include "local-providers/core/error.hpp"

namespace orv::process {

inline constexpr const char* kLaunchSwitch = "--orvesta-sandbox";
inline constexpr const char* kRunSwitch = "--orvesta-sandbox-run";

// The application role: returns only when the application could not be built
// or started (an error), or when it ended (success).
using AppRole = std::function<Result<void>()>;

// The process's exit code. With a sandbox switch first: the container
// launcher or the contained runner, which print nothing and end with 1 on any
// failure. Otherwise the application role; its error is written to standard
// error as "Error: " and its debug form, and the code is 1.
int sandbox_main(int argc, char** argv, const AppRole& run_app);

// True once this process entered through sandbox_main: only then does its own
// executable answer the sandbox switches (a test program embedding the
// application does not), so only then can a real launch probe it.
bool entered_through_sandbox_main() noexcept;

}  // namespace orv::process
