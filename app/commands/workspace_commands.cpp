#include "app/commands/bodies.hpp"

namespace orv::commands {

CommandBody workspace_command_body(std::string_view) { return {}; }

}  // namespace orv::commands
