// The page's views of an open folder: a listing, a file preview, a search,
// the changes with one file's diff, and showing an item in the file manager.
// Any folder the page opened may be viewed; no grant is needed. The bodies
// run on the runtime's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/workspace/context.hpp"
#include "local-providers/core/error.hpp"
#include "local-providers/workspace/git_runner.hpp"
#include "local-providers/workspace/search.hpp"

namespace orv::workspace {

inline constexpr std::string_view kFolderUnread = "the folder could not be read";
inline constexpr std::string_view kFolderNotShown = "the folder could not be shown";

boost::asio::awaitable<Result<std::string>> workspace_list(WorkspaceContext context, std::uint32_t id, std::string path);
boost::asio::awaitable<Result<std::string>> workspace_read(WorkspaceContext context, std::uint32_t id, std::string path);
boost::asio::awaitable<Result<std::string>> workspace_search(WorkspaceContext context, std::uint32_t id,
                                                             std::string query, SearchMode mode);
boost::asio::awaitable<Result<std::string>> workspace_diff(WorkspaceContext context, std::uint32_t id,
                                                           std::optional<std::string> path);
boost::asio::awaitable<Result<std::string>> workspace_reveal(WorkspaceContext context, std::uint32_t id,
                                                             std::string path);

}  // namespace orv::workspace
