// A system-call filter for confined programs, in the manner of the common
// desktop sandboxes: the kernel keyring, terminal input injection and the
// calls no provider needs are refused; everything else is allowed.
#pragma once

namespace orv::platform {

// Loads the filter on the calling thread and everything it starts afterwards.
// Needs no-new-privileges (or CAP_SYS_ADMIN). Gives 0, or -1 with errno set
// (the filter is then not in force).
int seccomp_restrict_self() noexcept;

}  // namespace orv::platform
