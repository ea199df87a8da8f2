// The application start: what the executable does when it is not one of the
// sandbox roles.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/shell_core.hpp"
#include "local-providers/core/error.hpp"

namespace orv::shell {

// Builds the application and runs its event loop. Returns only when the
// application cannot be built, with that error; otherwise the process ends
// with the event loop's exit code when the loop ends.
EngineError run_app();

// Knobs for programs that measure the start (the start-up benchmark); the
// application itself uses the defaults.
struct StartOptions {
  // The first address of the window `main` (default: the local retry route).
  std::optional<std::string> first_address;
  // Called once, on the main thread, when the window's first page has
  // finished loading.
  std::function<void()> on_first_load_finished;
};

// run_app's body: builds and runs; gives the exit code, or the build error.
Result<int> run_application(const StartOptions& options);

}  // namespace orv::shell

namespace orv::rt {
class Runtime;
}
namespace orv::webview {
class App;
struct AppOptions;
}

namespace orv::shell {

struct AppContext;

// The framework options of this application: identity, the chat site's
// origin as the bridge's only origin, and the registry's names.
webview::AppOptions framework_options(const AppContext& context);

// Registers on `app` what every page needs: the local page scheme
// `orvesta-offline` (each request a task on `runtime`), the command handler
// and the authority of `context`. The command handler takes the managed
// `ShellState` of `app` at each call.
// With `core`, the scheme serves the local pages from its update state;
// without it, a plain hand-over page (tests of the framework).
Result<void> install_handlers(webview::App& app, rt::Runtime& runtime, std::shared_ptr<const AppContext> context,
                              std::shared_ptr<ShellCore> core = nullptr);

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it.
Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> job);

// The stack of the thread that builds the application context: 8 MiB.
inline constexpr std::size_t kContextThreadStack = std::size_t{8} << 20;

// The first address of the window `main`: the local pages' retry route.
inline constexpr std::string_view kRetryRoute = "orvesta-offline://localhost/retry";

}  // namespace orv::shell
