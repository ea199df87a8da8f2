/*
 * Answers the page's requests about an open folder. Each command packs its arguments into a body,
 * and on_folder runs it on the blocking pool against the folder found by id, handing back its text
 * or error. Revealing takes one more step: its body only resolves the path, and the opener is
 * asked after the pool job has ended.
 */
#include "app/workspace/views.hpp"

#include "local-providers/runtime/runtime.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/views.hpp"

namespace orv::workspace {
namespace {

// Finds the folder and runs `body(folder)` on the blocking pool; a body that
// fails to run or is cancelled answers "the folder could not be read".
template <class Body>
boost::asio::awaitable<Result<std::string>> on_folder(const WorkspaceContext& context, std::uint32_t id, Body body) {
  // `context` is a reference into the calling command's frame. That holds because each command
  // keeps its context by value and awaits this coroutine directly; started detached, it could
  // outlive the context.
  auto folder = context.registry->find(id);
  if (!folder) co_return std::unexpected(command_error(EngineErrorKind::InvalidRequest, kNoSuchFolder));
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kFolderUnread));
  // A named job: GCC 12 destroys the captures of a lambda built inside a
  // co_await expression twice.
  auto job = [folder = std::move(*folder), body = std::move(body)]() -> Result<std::string> { return body(*folder); };
  auto done = co_await runtime->run_blocking(std::move(job));
  // Only a job that did not complete gets this general error; an error from the body itself is
  // inside `done` and goes to the page as it is.
  if (!done) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kFolderUnread));
  co_return std::move(*done);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> workspace_list(WorkspaceContext context, std::uint32_t id, std::string path) {
  // Captures `git` alone rather than the whole context, so the body carries just what the listing
  // needs.
  auto body = [path = std::move(path), git = context.git](const OpenFolder& folder) -> Result<std::string> {
    auto listing = list_folder(folder, path, *git);
    if (!listing) return std::unexpected(listing.error());
    return listing_json(*listing);
  };
  co_return co_await on_folder(context, id, std::move(body));
}

boost::asio::awaitable<Result<std::string>> workspace_read(WorkspaceContext context, std::uint32_t id, std::string path) {
  auto body = [path = std::move(path)](const OpenFolder& folder) -> Result<std::string> {
    auto preview = preview_file(folder, path);
    if (!preview) return std::unexpected(preview.error());
    return preview_json(*preview);
  };
  co_return co_await on_folder(context, id, std::move(body));
}

boost::asio::awaitable<Result<std::string>> workspace_search(WorkspaceContext context, std::uint32_t id,
                                                             std::string query, SearchMode mode) {
  auto body = [query = std::move(query), mode](const OpenFolder& folder) -> Result<std::string> {
    auto result = search_folder(folder, query, mode);
    if (!result) return std::unexpected(result.error());
    return search_json(*result);
  };
  co_return co_await on_folder(context, id, std::move(body));
}

boost::asio::awaitable<Result<std::string>> workspace_diff(WorkspaceContext context, std::uint32_t id,
                                                           std::optional<std::string> path) {
  // A missing path is handed on as it is, not turned into an empty one, so git_diff_file can tell
  // "no file named" from a given path.
  auto body = [path = std::move(path), git = context.git](const OpenFolder& folder) -> Result<std::string> {
    auto changes = git_diff_file(folder, path, *git);
    if (!changes) return std::unexpected(changes.error());
    return changes_json(*changes);
  };
  co_return co_await on_folder(context, id, std::move(body));
}

boost::asio::awaitable<Result<std::string>> workspace_reveal(WorkspaceContext context, std::uint32_t id,
                                                             std::string path) {
  auto body = [path = std::move(path)](const OpenFolder& folder) -> Result<std::string> {
    // The page's text is resolved against the folder's root first, so the opener below receives
    // the resolved path and not what the page sent.
    auto resolved = resolve_in_folder(folder.root, path);
    if (!resolved) return std::unexpected(resolved.error());
    // On POSIX systems native() is the path's exact string, so it passes through on_folder's text
    // result and becomes the same path again below.
    return resolved->native();
  };
  auto resolved = co_await on_folder(context, id, std::move(body));
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // Tested after the path is resolved, so an unknown folder or a bad path reports its own error
  // even when there is no opener.
  if (!context.opener) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kFolderNotShown));
  // The file manager is asked on the command's task (the opener hops to the
  // main thread); the root itself is shown selected in its parent.
  std::filesystem::path item = std::move(*resolved);
  auto shown = co_await context.opener->reveal(std::move(item));
  if (!shown) co_return std::unexpected(command_error(EngineErrorKind::Unavailable, kFolderNotShown));
  // There is nothing to report on success, so the page gets the JSON value null.
  co_return std::string("null");
}

}  // namespace orv::workspace
