// The shell state that every page command receives from the framework's
// managed state. Copying it shares every object inside.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace orv::shell {

// The shared one-byte flag that is set while an update is required; written
// by the update status, read by the command gate and the guards without a lock.
using UpdateRequiredFlag = std::shared_ptr<std::atomic<bool>>;

struct ShellState {
  // The chat site's address without a trailing "/".
  std::string chat_origin;
  UpdateRequiredFlag update_required = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace orv::shell
