/*
 * Builds the shared update record and decides whether it starts with self-update on.
 */
#include "app/shell/shell_core.hpp"

#include "orv/app_settings.hpp"
#include "platform/updater/install.hpp"

namespace orv::shell {

bool can_self_update() {
  if (app_build::kUpdaterKeyIsPlaceholder) return false;
  const auto program = updater::running_program();
  // An unknown program path also gives false, before can_replace is asked.
  return program && updater::can_replace(*program);
}

std::shared_ptr<ShellCore> make_shell_core() {
  return update::make_update_core(std::string(app_build::kVersion), can_self_update());
}

}  // namespace orv::shell
