#include "app/shell/shell_core.hpp"

#include "orv/app_settings.hpp"

namespace orv::shell {

std::shared_ptr<ShellCore> make_shell_core() {
  auto core = std::make_shared<ShellCore>();
  core->version = std::string(app_build::kVersion);
  // The receiving sides are dropped at once: receivers subscribe later.
  core->ready_update = rt::watch_channel<std::optional<std::string>>(std::nullopt).first;
  core->first_check_done = rt::watch_channel<bool>(false).first;
  return core;
}

}  // namespace orv::shell
