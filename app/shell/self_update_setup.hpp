// The self-update as this application runs it: the updater made from the
// build settings for the running program, installs on the runtime's blocking
// threads, the update-ready notification, and the restart.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/shell_core.hpp"
#include "app/update/self_update.hpp"
#include "platform/notify/notifier.hpp"

namespace orv::rt {
class Runtime;
}

namespace orv::shell {

struct SelfUpdateParts {
  rt::Runtime& runtime;
  std::shared_ptr<ShellCore> core;
  std::shared_ptr<notify::Notifier> notifier;
  std::function<void()> show_update_required_page;
  // From any thread: saves the window state (on the main thread).
  std::function<void()> save_window_state;
  // From any thread: ends the event loop and restarts into the new program.
  std::function<void()> request_restart;
};

std::shared_ptr<const update::SelfUpdate> make_self_update(SelfUpdateParts parts);

}  // namespace orv::shell
