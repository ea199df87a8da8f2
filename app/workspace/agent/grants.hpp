// The person's grants of open folders to the assistant: the grant dialog,
// the page's grant and revoke commands, and the stream of the grants state
// to the page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "app/workspace/context.hpp"
#include "local-providers/core/error.hpp"
#include "platform/dialogs/dialog_service.hpp"

namespace orv::workspace {

inline constexpr std::string_view kGrantTitle = "Открыть папку ассистенту?";
inline constexpr std::string_view kGrantButton = "Разрешить";
inline constexpr std::string_view kAlreadyAsking = "the person is already being asked to open a folder";
inline constexpr std::string_view kNotGranted = "the person did not open the folder to the assistant";

// The grant dialog for this folder and mode: the folder's path made safe to
// show, the mode's text, and the buttons "Отклонить", "Разрешить", "Закрыть".
dialogs::MessageDialog grant_dialog(const OpenFolder& folder, GrantMode mode);

// Delivers one JSON text to the page; false once the page's channel is gone.
using EventsSink = std::function<bool(std::string json)>;

// Asks the person (one grant dialog at a time for the whole application)
// and, on "Разрешить", grants the folder for the asking page, starts
// streaming the grants state to `events` and answers the grants state JSON.
boost::asio::awaitable<Result<std::string>> workspace_agent_grant(WorkspaceContext context, std::uint32_t id,
                                                                  GrantMode mode, EventsSink events);

// Revokes the folder's grant (if any) and answers the grants state JSON.
Result<std::string> workspace_agent_revoke(const WorkspaceContext& context, std::uint32_t id);

// Sends the grants state at once and after every change, until the page
// that asked is gone, the channel fails or the state is closed.
boost::asio::awaitable<void> grants_events_task(rt::WatchReceiver<GrantsState> state,
                                                std::shared_ptr<std::atomic<std::uint64_t>> page_counter,
                                                std::uint64_t asking_page, EventsSink events);

}  // namespace orv::workspace
