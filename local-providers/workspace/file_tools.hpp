// The assistant's file tools on an open folder: reading a file, preparing a
// write or an edit (nothing on disk changes), and applying a prepared change
// once the person approved it. A change reaches its file only through real
// folders, walked by descriptor from the folder's root, and replaces a file
// only when it is still exactly the version the assistant read.
//
// Every function here is blocking (run it on a blocking thread) and keeps no
// state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/workspace/registry.hpp"

namespace orv::workspace {

inline constexpr std::size_t kReadLimitBytes = 1'048'577;    // one past the largest hashed file
inline constexpr std::size_t kHashedFileBytes = 1'048'576;   // larger files carry no sha256
inline constexpr std::size_t kTextContentBytes = 262'144;
inline constexpr std::size_t kBinaryTestBytes = 8192;
inline constexpr std::size_t kWriteLimitBytes = 524'288;
inline constexpr std::size_t kChangeableFileBytes = 1'048'576;

inline constexpr std::string_view kPathNotShown = "this path cannot be shown";
inline constexpr std::string_view kNameAFile = "name a file, not the folder itself";
inline constexpr std::string_view kContentTooLarge = "the content exceeds the write limit";
inline constexpr std::string_view kBaseForNewFile = "this file does not exist; leave base_sha256 out to create it";
inline constexpr std::string_view kBaseMissing =
    "this file exists: read it and pass its sha256 as base_sha256 to replace it";
inline constexpr std::string_view kChangedSinceRead = "this file changed since the assistant read it; read it again";
inline constexpr std::string_view kTooLargeToChange = "this file is too large for the assistant to change";
inline constexpr std::string_view kNoSuchFile = "no such file";
inline constexpr std::string_view kBinaryFile = "this file is binary; the assistant edits only text";
inline constexpr std::string_view kNotUtf8 = "this file is not UTF-8 text";
inline constexpr std::string_view kOldTextMissing = "old_text is not in the file";
inline constexpr std::string_view kOldTextTwice = "old_text appears more than once; include more of the text around it";
inline constexpr std::string_view kFolderNotCreated = "a folder on this path cannot be created";
inline constexpr std::string_view kFolderNotOpened = "a folder on this path cannot be opened";
inline constexpr std::string_view kNotRealFolders =
    "a link, or a file in place of a folder, is on this path; the assistant changes files only through real folders";
inline constexpr std::string_view kNotWritten = "the file could not be written";

// The temporary file of a replacement: ".orvesta-" + 16 hex digits + ".tmp".
inline constexpr std::string_view kTempPrefix = ".orvesta-";

struct FileContent {
  std::string path;  // display path
  std::uint64_t size_bytes = 0;
  bool binary = false;
  std::optional<std::string> content;  // none for a binary file
  bool truncated = false;
  std::optional<std::string> sha256;   // none above kHashedFileBytes
};

struct PreparedChange {
  struct Write {
    std::string content;
  };
  struct Edit {
    std::string old_text;
    std::string new_text;
  };
  std::string path;                  // as the assistant sent it
  std::vector<std::string> folders;  // the pieces but the last
  std::string name;                  // the last piece
  std::string content;               // the whole new content
  bool creates = false;
  std::optional<std::string> base;   // lower-cased; none when creates
  // What the person is shown: the write's content, or the edit's two texts.
  std::variant<Write, Edit> shown;
};

struct Written {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool created = false;
};

Result<FileContent> read_file_task(const OpenFolder& folder, std::string_view text);

Result<PreparedChange> prepare_write_task(const OpenFolder& folder, std::string_view text, std::string content,
                                          std::optional<std::string> base_sha256);

Result<PreparedChange> prepare_edit_task(const OpenFolder& folder, std::string_view text, std::string_view base_sha256,
                                         std::string old_text, std::string new_text);

// Re-checks the grant and the file, makes missing folders, and writes the
// change: a new file is created exclusively, an existing one is replaced in
// one rename by a fully written and flushed temporary file with the old
// file's permission bits. A failure leaves no partial target and no
// temporary file behind.
Result<Written> apply_change_task(const OpenFolder& folder, const RevokedFlag& revoked, const PreparedChange& change);

}  // namespace orv::workspace
