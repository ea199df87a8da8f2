/*
 * Resolves paths through the file system and compares them by component; path_components gives
 * both sides of the prefix test the same normal form, but leaves links and ".." alone, so
 * canonical paths are what callers should compare.
 */
#include "local-providers/workspace/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace orv {

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

// "/a//./b/" gives "/", "a", "b". The views point into the argument's storage.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    parts.emplace_back(path.substr(0, 1));
    i = 1;
  }
  while (i < path.size()) {
    const std::size_t end = path.find('/', i);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view piece = path.substr(i, stop - i);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    i = stop + 1;
  }
  return parts;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const auto a = path_components(path.native());
  const auto b = path_components(prefix.native());
  // Must precede the loop, which indexes `a` up to the size of `b`.
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace orv
