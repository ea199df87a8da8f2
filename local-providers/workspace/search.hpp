// Searching a whole open folder for files whose path matches a short query
// or for lines of text files that hold it, bounded by the entries looked at,
// a time budget and the number of hits. Secret files, links, the
// repository's own files and build and cache folders are never entered or
// read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-providers/core/error.hpp"
#include "local-providers/workspace/registry.hpp"

namespace orv::workspace {

enum class SearchMode : std::uint8_t { Files, Text };
std::optional<SearchMode> parse_search_mode(std::string_view text) noexcept;  // "files", "text"

struct SearchHit {
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::string> text;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct SearchResult {
  std::vector<SearchHit> hits;
  bool truncated = false;
};

struct SearchLimits {
  std::size_t max_entries = 50000;
  std::chrono::steady_clock::duration budget = std::chrono::seconds(2);
  std::size_t max_hits = 100;
  std::uint64_t max_file_bytes = 1048576;
};

inline constexpr std::string_view kSearchRefused = "this search cannot be run";

// The score of a display path for the needle (lower-cased query), or none
// when it does not match.
std::optional<std::int64_t> path_score(std::string_view needle, std::string_view display);

// Blocking.
Result<SearchResult> search_folder(const OpenFolder& folder, std::string_view query, SearchMode mode,
                                   const SearchLimits& limits = {});

}  // namespace orv::workspace
