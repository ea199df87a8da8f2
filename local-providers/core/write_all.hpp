// Writing a whole buffer to a descriptor, through short writes and signals.
#pragma once

#include <string_view>

namespace orv {

// Writes all of `bytes` to `fd`, going on after short writes and EINTR;
// false when a write fails or writes nothing.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace orv
