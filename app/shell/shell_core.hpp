// The shell's shared record, made once by the application start and held by
// every part of the shell that needs it.
#pragma once

#include <memory>

#include "app/shell/shell_state.hpp"
#include "app/update/gate.hpp"

namespace orv::shell {

// The shell's shared record. Its fields are the update state (version,
// update-required flag, update slot, ready-update and first-check channels,
// status, the retry and recheck signals, last check, notified version,
// update-page counter, self-update switch): see app/update/gate.hpp.
struct ShellCore : update::UpdateCore {
  using update::UpdateCore::UpdateCore;
};

// Whether this build installs updates itself. It has no updater yet, so an
// update the service requires is offered for download by hand.
inline constexpr bool kCanSelfUpdate = false;

// ShellCore with its values at start: this build's version, no update
// required, an empty slot, no ready update, no check done, both signals
// unraised, no last check, no notified version, counter 0, and the status
// Idle (Unavailable while the build cannot update itself).
std::shared_ptr<ShellCore> make_shell_core();

}  // namespace orv::shell
