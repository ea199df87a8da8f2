// Running a command from an answer: the person sees the folder and the whole
// command in a dialog and must press "Применить" before anything starts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "platform/dialogs/dialog_service.hpp"

namespace orv::terminal {

inline constexpr std::string_view kRunTitle = "Выполнить команду из ответа?";
inline constexpr std::string_view kRunButton = "Применить";

// The folder goes through dialog_safe_text (a name with a direction override
// cannot disguise it); the command is shown whole, as the preview rule
// already made it safe to show.
dialogs::MessageDialog run_dialog(const std::filesystem::path& folder, std::string_view command);

// True only when the person pressed "Применить"; any other button, closing
// the dialog, a dialog that could not be shown or no dialog service is no.
boost::asio::awaitable<bool> confirm_run_command(dialogs::DialogService* service, const std::filesystem::path& folder,
                                                 std::string command);

}  // namespace orv::terminal
