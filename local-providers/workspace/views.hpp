// The page's views of an open folder that are not shared with the
// assistant: the preview of one file and the folder's changes with the diff
// of one file, and the JSON forms of every view's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/workspace/git_runner.hpp"
#include "local-providers/workspace/listing.hpp"
#include "local-providers/workspace/search.hpp"

namespace orv::workspace {

enum class PreviewKind : std::uint8_t { Text, Binary, Sensitive };

struct FilePreview {
  std::string path;
  std::uint64_t size_bytes = 0;
  PreviewKind kind = PreviewKind::Text;
  std::optional<std::string> content;
  bool truncated = false;
};

inline constexpr std::size_t kPreviewBytes = 262144;
inline constexpr std::size_t kDiffOutputLimit = 262144;

inline constexpr std::string_view kSecretChanges = "the changes of a secret file are not shown";
inline constexpr std::string_view kOneFileOnly = "only one file's changes are shown";
inline constexpr std::string_view kNoDiff = "git could not show this file's changes";

// Blocking. A secret name is never opened; a FIFO or device is refused by
// the checked open without blocking.
Result<FilePreview> preview_file(const OpenFolder& folder, std::string_view text);

struct FileDiff {
  std::string path;
  std::string diff;
  bool truncated = false;
};

struct FolderChanges {
  bool git = false;
  std::vector<GitStatusEntry> changes;
  std::optional<FileDiff> file;
};

// Whether git's diff output describes exactly the file `text`.
bool diff_is_of_one_file(std::string_view output, std::string_view text);

// Blocking.
Result<FolderChanges> git_diff_file(const OpenFolder& folder, const std::optional<std::string>& text,
                                    const GitRunnerOptions& options = {});

std::string listing_json(const Listing& listing);
std::string preview_json(const FilePreview& preview);
std::string search_json(const SearchResult& result);
std::string changes_json(const FolderChanges& changes);

}  // namespace orv::workspace
