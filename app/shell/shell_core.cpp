#include "app/shell/shell_core.hpp"

#include "orv/app_settings.hpp"

namespace orv::shell {

std::shared_ptr<ShellCore> make_shell_core() { return update::make_update_core(std::string(app_build::kVersion), kCanSelfUpdate); }

}  // namespace orv::shell
