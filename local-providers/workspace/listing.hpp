// Listing one folder of an open folder, with git's one-letter status of each
// entry when the open folder is a repository that git could read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/workspace/git_runner.hpp"
#include "local-providers/workspace/registry.hpp"

namespace orv::workspace {

enum class EntryKind : std::uint8_t { Dir, File, Other };
std::string_view entry_kind_name(EntryKind kind) noexcept;  // "dir", "file", "other"

struct ListingEntry {
  std::string name;
  std::string path;  // display path
  EntryKind kind = EntryKind::Other;
  bool link = false;
  std::optional<std::uint64_t> size_bytes;  // files only
  std::optional<char> git;
  bool sensitive = false;
};

inline constexpr std::size_t kMaxListingEntries = 500;

struct Listing {
  std::string path;
  std::vector<ListingEntry> entries;
  bool truncated = false;
};

inline constexpr std::size_t kMaxStatusEntries = 1000;
inline constexpr std::size_t kStatusOutputLimit = 4194304;

// The NUL-ended fields of `git status --porcelain=v1 -z`.
std::vector<GitStatusEntry> parse_git_status(std::string_view output);

// The status of the folder through its cache (a list younger than `max_age`
// is shared unchanged); none when git gave nothing.
GitStatusList git_status(const OpenFolder& folder, const GitRunnerOptions& options = {},
                         std::chrono::steady_clock::duration max_age = std::chrono::seconds(2));

std::optional<char> git_letter_for(const std::vector<GitStatusEntry>& entries, std::string_view path, bool is_folder);

// The name, or none for an entry that is never shown (nor counted).
std::optional<std::string> shown_entry_name(std::string_view name);

bool list_entry_before(const ListingEntry& a, const ListingEntry& b);

// Full Unicode lower-casing (ill-formed input becomes U+FFFD).
std::string lower_text(std::string_view text);
// The bytes as text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline constexpr std::string_view kNotAFolder = "this is not a folder";
inline constexpr std::string_view kCannotShow = "this path cannot be shown";
inline constexpr std::string_view kFolderUnreadable = "this folder cannot be read";

// Blocking.
Result<Listing> list_folder(const OpenFolder& folder, std::string_view text, const GitRunnerOptions& options = {});

}  // namespace orv::workspace
