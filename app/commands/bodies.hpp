// The command bodies of each feature. Each lookup answers the body of a
// command its feature owns, or an empty body for any other name; the
// dispatcher asks them in turn.
#pragma once

#include <string_view>

#include "app/commands/dispatch.hpp"

namespace orv::commands {

CommandBody window_command_body(std::string_view command);         // the window
CommandBody notification_command_body(std::string_view command);   // notifications
CommandBody provider_command_body(std::string_view command);       // local providers, keys, proxy
CommandBody device_command_body(std::string_view command);         // device pairing
CommandBody workspace_command_body(std::string_view command);      // open folders and their views
CommandBody terminal_command_body(std::string_view command);       // terminals
CommandBody local_browser_command_body(std::string_view command);  // the local browser
CommandBody browser_command_body(std::string_view command);        // the in-app browser panel

}  // namespace orv::commands
