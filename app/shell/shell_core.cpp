#include "app/shell/shell_core.hpp"

#include "orv/app_settings.hpp"

namespace orv::shell {

std::shared_ptr<ShellCore> make_shell_core() {
  return std::make_shared<ShellCore>(std::string(app_build::kVersion), kCanSelfUpdate);
}

}  // namespace orv::shell
