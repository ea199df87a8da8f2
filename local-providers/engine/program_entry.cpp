/*
 * Copies out of a catalogue entry the fields needed to start its program, reducing the launch
 * variant to one flag that tells whether it is the Antigravity kind.
 */
#include "local-providers/engine/program_entry.hpp"

#include <variant>

namespace orv {

host::ProviderProgramEntry program_entry(const ProviderEntry& entry) {
  host::ProviderProgramEntry program;
  program.id = entry.id;
  program.title = entry.title;
  program.homes = entry.homes;
  // Without a command the member keeps its default.
  if (entry.command) program.command = entry.command->string();
  program.home_override = entry.home_override;
  program.antigravity = std::holds_alternative<LaunchAntigravity>(entry.launch);
  program.home_variable = entry.home_variable;
  return program;
}

}  // namespace orv
