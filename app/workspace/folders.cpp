/*
 * Opens and closes folders for the page and answers in JSON text. Opening runs the checks that
 * need no person first, then shows the picker, then registers the choice on the blocking pool; a
 * failure at any stage ends the command with an error.
 */
#include "app/workspace/folders.hpp"

#include <cstdlib>

#include "local-providers/core/json.hpp"
#include "local-providers/host/provider_host.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::workspace {
namespace {

// Name and folder are escaped because file names may hold quotes or backslashes, which would break
// the JSON.
std::string registered_json(const Registered& r) {
  std::string out = "{\"id\":";
  out += std::to_string(r.id);
  out += ",\"name\":";
  json::append_escaped(out, r.name);
  out += ",\"folder\":";
  json::append_escaped(out, r.folder);
  out += '}';
  return out;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> workspace_open(WorkspaceContext context) {
  if (context.registry->open_count() >= context.registry->max_folders()) {
    co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kTooManyFolders));
  }
  const char* home_text = std::getenv("HOME");
  const std::filesystem::path home = home_text ? home_text : "";
  // An unset HOME becomes an empty path, which is not absolute, so it is refused here together
  // with a relative one.
  if (!home.is_absolute()) co_return std::unexpected(command_error(EngineErrorKind::Sandbox, "the home folder is unknown"));
  // A sandbox that cannot be named opens the folder unconfined-only: the
  // features that need confinement refuse it later.
  auto own = host::own_exe_sandbox();
  host::SandboxKind sandbox = own ? std::move(*own) : host::SandboxKind::none();
  // Read before the picker's wait: read afterwards, it could already belong to a page that
  // replaced the asking one. The registration gets this value and the live counter to compare.
  const std::uint64_t asking_page = context.page_counter->load();
  if (!context.picker) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no folder was chosen"));
  auto picked = co_await dialogs::pick_folder(*context.picker, std::string(kOpenFolderTitle));
  if (!picked) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, "no folder was chosen"));
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the folder could not be read"));
  // A named job: GCC 12 destroys the captures of a lambda built inside a
  // co_await expression twice.
  auto job = [picked = *picked, home, sandbox, registry = context.registry, counter = context.page_counter, asking_page] {
    return register_workspace(picked, home, sandbox, *registry, *counter, asking_page);
  };
  auto registered = co_await runtime->run_blocking(std::move(job));
  // Two layers of failure: the outer one means the job did not complete, the inner one is the
  // registration's own error and is passed on unchanged.
  if (!registered) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, "the folder could not be read"));
  if (!*registered) co_return std::unexpected(std::move(*registered).error());
  co_return registered_json(**registered);
}

Result<std::string> workspace_close(const WorkspaceContext& context, std::uint32_t id) {
  context.registry->close(id);
  return std::string("null");
}

}  // namespace orv::workspace
