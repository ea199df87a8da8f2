// The page's commands on open folders: open one the person picks, close one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/workspace/context.hpp"
#include "local-providers/core/error.hpp"

namespace orv::workspace {

inline constexpr std::string_view kOpenFolderTitle = "Папка для файлов и терминала";

// Asks the person for a folder (no picker when 4 folders are open already)
// and registers it for the asking page; answers {"id","name","folder"}.
// Runs on the runtime; the registration runs on its blocking pool.
boost::asio::awaitable<Result<std::string>> workspace_open(WorkspaceContext context);

// Closes the folder and revokes its grant; an id that is not open is no
// error. Answers null.
Result<std::string> workspace_close(const WorkspaceContext& context, std::uint32_t id);

}  // namespace orv::workspace
