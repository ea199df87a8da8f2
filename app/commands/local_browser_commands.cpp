#include "app/commands/bodies.hpp"

namespace orv::commands {

CommandBody local_browser_command_body(std::string_view) { return {}; }

}  // namespace orv::commands
