// File access of the settings and preferences files, on descriptors opened
// with O_CLOEXEC.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// The whole content of a regular file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates the file, writes `text` and flushes it to disk.
bool write_file_durably(const std::filesystem::path& path, std::string_view text);

// Flushes a folder's entries (a rename inside it) to disk. Best effort.
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace orv
