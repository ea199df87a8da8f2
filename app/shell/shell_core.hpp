// The shell's shared record, made once by the application start and held by
// every part of the shell that needs it: the single-instance callback, the
// local page scheme, the set-up hook, the exit handler, the recheck and
// install callbacks, the update gate and the tray. Its fields are the update
// state's (app/update/gate.hpp), each behind its own lock or channel.
#pragma once

#include <memory>

#include "app/update/gate.hpp"

namespace orv::shell {

using ShellCore = update::UpdateCore;

// Whether this build installs updates itself. It has no updater yet, so an
// update the service requires is offered for download by hand (and the
// status starts as the usable Unavailable instead of Idle).
inline constexpr bool kCanSelfUpdate = false;

// ShellCore at start: this build's version, self-update as above, no
// update required, nothing downloaded or ready, no check done, both wake-up
// signals unraised, no last check, no notified version, page counter 0.
std::shared_ptr<ShellCore> make_shell_core();

}  // namespace orv::shell
