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

// Whether this build installs updates itself: it carries a real signer key
// and runs from a file the person may replace (a tarball or AppImage in the
// home folder). A system package under /usr is updated by its package
// manager; there the required update is offered for download by hand (and
// the status starts as the usable Unavailable instead of Idle).
bool can_self_update();

// ShellCore at start: this build's version, self-update as above, no
// update required, nothing downloaded or ready, no check done, both wake-up
// signals unraised, no last check, no notified version, page counter 0.
std::shared_ptr<ShellCore> make_shell_core();

}  // namespace orv::shell
