// Where this program lives, whether it can replace itself, and the restart
// into a replaced file.
#pragma once

#include <filesystem>
#include <optional>

#include "local-providers/core/error.hpp"

namespace orv::updater {

// The file that runs: $APPIMAGE for an AppImage (the mounted image inside is
// read-only), else the executable itself.
std::optional<std::filesystem::path> running_program();

// Whether `program` is a file this user may replace: a regular file outside
// the system's folders ("/usr", and "/bin", "/sbin", "/lib*", "/opt"), in a
// writable folder on a writable file system. A package install cannot
// update itself; its package manager does.
bool can_replace(const std::filesystem::path& program);

// Writes `package` (already flushed) over `target` atomically: gives it the
// target's permission bits, renames it over the target and flushes the folder.
Result<void> replace_file(int package_fd, const std::filesystem::path& package_path,
                          const std::filesystem::path& target);

// Replaces this process with `program`, given this process's own arguments
// (from /proc/self/cmdline). Descriptors without close-on-exec would leak into
// the new image; ours all carry it, so the single-instance lock is freed by
// the exec itself and the new image takes it as the only instance. Returns
// only on failure.
EngineError restart_into(const std::filesystem::path& program);

}  // namespace orv::updater
