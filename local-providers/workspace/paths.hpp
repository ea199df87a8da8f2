// The two path primitives the whole system shares: the canonical form of a
// path and the component prefix test.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orv {

// The absolute path with every link resolved; the path must exist. Fails with
// the file system's error.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);

// The components of a path: "/" for the root of an absolute path, then each
// name; repeated separators collapse and "." pieces are dropped, ".." stays.
std::vector<std::string_view> path_components(std::string_view path);

// True when `path` begins with every component of `prefix`, in order. Names
// are compared byte for byte: Linux names are case-sensitive, so a case-blind
// test would let a grant of /home/u/Work cover /home/u/WORK. A path starts
// with itself; an empty prefix is a prefix of every path.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace orv
