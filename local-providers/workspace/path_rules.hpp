// The name and path rules that every file operation on an open folder goes
// through: a relative path from outside (the page or the assistant) becomes a
// canonical path proven to lie inside the folder's root, never naming the
// repository's own files or a Windows device or alias name.
//
// The Windows name rules apply on every platform, so a folder shared with a
// Windows machine shows the same files everywhere. Pure functions, except
// resolve_in_folder, which asks the file system (run it on a blocking thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"

namespace orv::workspace {

inline constexpr std::size_t kMaxRelativePathBytes = 4096;

// The "/"-separated pieces of a relative path text ("" is the root itself:
// no pieces), or invalid_request "this path is not allowed" for a text over
// 4096 bytes, with a control character, a "\" or ":", an empty, "." or ".."
// piece, or a piece that is a git or reserved name.
Result<std::vector<std::string>> check_relative_path(std::string_view text);

// ".git" in any ASCII case, after trailing dots and spaces are cut.
bool is_git_name(std::string_view name) noexcept;

// A name Windows cannot hold or reads as something else: a trailing space or
// dot, a short-name alias, or a device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9, LPT1-9) as the stem before the first dot.
bool is_reserved_name(std::string_view name) noexcept;

// "~" followed by at least one ASCII digit and nothing else, after the last "~".
bool is_short_name_alias(std::string_view text) noexcept;

// Fails with "this path leads out of the folder" unless `path` begins with
// every component of `root` (compared byte for byte; both are canonical), and
// with "the repository's own files are not shown" when a component below the
// root is a git or reserved name. The root itself passes.
Result<void> check_inside_folder(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical path that `text` names inside the folder `root` (canonical):
// check_relative_path, then the canonical form of root/pieces ("no such file
// or folder" when it cannot be made), then check_inside_folder. Blocking.
Result<std::filesystem::path> resolve_in_folder(const std::filesystem::path& root, std::string_view text);

// The components below `root` joined with "/" (the root itself: ""), or none
// when `path` is not below `root` or a component is not valid UTF-8.
std::optional<std::string> display_path(const std::filesystem::path& root, const std::filesystem::path& path);

enum class SecretTest : bool { Skip = false, Apply = true };

// The final path of an opened file, checked: below the root and not the root
// itself ("this path leads out of the folder"), no git or reserved component
// ("this path is not allowed"), and with the secret test no secret name
// (tool_denied "this file holds a secret, ...").
Result<void> check_final_path(const std::filesystem::path& root, const std::filesystem::path& path, SecretTest secrets);

}  // namespace orv::workspace
