// Opening a file of an open folder for reading, proven from the open
// descriptor itself to be the regular file that the relative path names: no
// link, FIFO, device or swap between resolution and opening leads elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "local-providers/core/error.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/workspace/path_rules.hpp"

namespace orv::workspace {

struct CheckedFile {
  process::UniqueFd fd;    // read-only, close-on-exec
  std::uint64_t size = 0;  // from the descriptor's own metadata
};

// The path of an open descriptor as the kernel tells it (/proc/self/fd/N):
// absolute, without links; none when it cannot be read.
std::optional<std::filesystem::path> descriptor_path(int fd);

// The final path of an open descriptor (/proc/self/fd/N), after
// check_final_path; "this file's final path cannot be verified" when it
// cannot be read.
Result<std::filesystem::path> final_path_of(const std::filesystem::path& root, int fd, SecretTest secrets);

// Opens `path`, which resolve_in_folder(root, text) gave: it must be a
// regular file ("this is not a file"); it is opened without following a last
// link and without blocking on a FIFO; the descriptor must be a regular file
// too; `text` is resolved again and the descriptor's final path must equal
// it, else "this file changed while it was read" (also when a link took the
// file's place before the open). The secret test is the caller's. Blocking.
Result<CheckedFile> open_checked_file(const std::filesystem::path& root, std::string_view text,
                                      const std::filesystem::path& path);

// The same for the entry `name` (a single name) of an open folder whose path
// is the folder of `text`: the lookups go from the folder's descriptor, not
// from the file system root, and the proof of the final path is the same.
Result<CheckedFile> open_checked_file_at(const std::filesystem::path& root, std::string_view text, int folder_fd,
                                         std::string_view name);

}  // namespace orv::workspace
