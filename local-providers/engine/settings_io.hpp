// File access of the application's own small files (settings, preferences,
// window state), on descriptors opened with O_CLOEXEC.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

// The largest own file read. The real files hold a few kilobytes.
inline constexpr std::size_t max_own_file_bytes = std::size_t{1} << 20;

// Why an own file was not read.
struct FileRefusal {
  enum class Why { Missing, NotRegular, TooLarge, Unreadable };
  Why why = Why::Unreadable;
  std::string reason;  // a short sentence for the person, empty when missing
};

// The whole content of a regular file of at most `limit` bytes. The file is
// opened without blocking (a FIFO in its place cannot stop the caller) and
// anything but a regular file is refused before a byte is read; a link to a
// regular file is followed.
std::expected<std::string, FileRefusal> read_own_file(const std::filesystem::path& path,
                                                      std::size_t limit = max_own_file_bytes);

// Writes one line to standard error naming the file and why it had no effect,
// for the person who edits it by hand.
void report_ignored_file(const std::filesystem::path& path, std::string_view reason) noexcept;

// Creates or truncates the file, writes `text` and flushes it to disk.
bool write_file_durably(const std::filesystem::path& path, std::string_view text);

// Flushes a folder's entries (a rename inside it) to disk. Best effort.
void sync_folder(const std::filesystem::path& folder) noexcept;

}  // namespace orv
