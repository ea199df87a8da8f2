// The messages of the path and secret-file policy. Every path fault is
// invalid_request; a secret file is tool_denied.
#pragma once

#include <string_view>

namespace orv::workspace {

inline constexpr std::string_view kPathNotAllowed = "this path is not allowed";
inline constexpr std::string_view kNoSuchEntry = "no such file or folder";
inline constexpr std::string_view kLeadsOut = "this path leads out of the folder";
inline constexpr std::string_view kRepositoryFiles = "the repository's own files are not shown";
inline constexpr std::string_view kHoldsSecret = "this file holds a secret, which the assistant never reads or writes";
inline constexpr std::string_view kFinalPathUnverified = "this file's final path cannot be verified";
inline constexpr std::string_view kNotAFile = "this is not a file";
inline constexpr std::string_view kCannotRead = "this file cannot be read";
inline constexpr std::string_view kChangedWhileRead = "this file changed while it was read";

}  // namespace orv::workspace
