#include "app/commands/bodies.hpp"

namespace orv::commands {

CommandBody notification_command_body(std::string_view) { return {}; }

}  // namespace orv::commands
