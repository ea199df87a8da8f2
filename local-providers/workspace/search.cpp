#include "local-providers/workspace/search.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <limits>
#include <memory>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "local-providers/workspace/checked_open.hpp"
#include "local-providers/workspace/listing.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/paths.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNeverEntered[] = {"node_modules", "target", "dist", ".venv", "__pycache__", ".next", ".turbo"};
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::size_t kHitChars = 200;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// The text without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The first `chars` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < chars && i < n; ++k) U8_FWD_1(s, i, n);
  return text.substr(0, static_cast<std::size_t>(i));
}

bool all_ascii(std::string_view s) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    any |= w;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

void ascii_lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

bool is_boundary(UChar32 c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }

std::int64_t saturating_mul4(std::int64_t v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v > kMax / 4) return kMax;
  if (v < kMin / 4) return kMin;
  return v * 4;
}

class Walk {
 public:
  Walk(const OpenFolder& folder, std::string needle, SearchMode mode, const SearchLimits& limits)
      : folder_(folder), needle_(std::move(needle)), needle_ascii_(all_ascii(needle_)), mode_(mode), limits_(limits) {}

  SearchResult run() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<fs::path, std::string>> stack{{folder_.root, ""}};
    std::size_t looked = 0;
    bool cut_short = false;
    bool done = false;
    while (!stack.empty() && !done) {
      auto [dir_path, display] = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      if (::lstat(dir_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto canonical = canonical_path(dir_path);
      if (!canonical || !check_inside_folder(folder_.root, *canonical)) continue;
      std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_path.c_str()));
      if (!dir) continue;
      struct Kept {
        std::string name;
        bool folder;
        bool link;
      };
      std::vector<Kept> kept;
      while (dirent* d = ::readdir(dir.get())) {
        const std::string_view raw = d->d_name;
        if (raw == "." || raw == "..") continue;
        auto name = shown_entry_name(lossy_utf8(raw));
        if (!name) continue;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
          struct stat es {};
          if (::fstatat(::dirfd(dir.get()), d->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISLNK(es.st_mode) ? DT_LNK : DT_REG;
        }
        kept.push_back({std::move(*name), type == DT_DIR, type == DT_LNK});
      }
      dir.reset();
      std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });
      std::vector<std::pair<fs::path, std::string>> folders;
      for (auto& entry : kept) {
        if (++looked > limits_.max_entries || std::chrono::steady_clock::now() - start > limits_.budget) {
          cut_short = true;
          done = true;
          break;
        }
        if (entry.link || is_secret_file_name(entry.name) || is_git_name(entry.name)) continue;
        std::string shown = display.empty() ? entry.name : display + "/" + entry.name;
        fs::path full = dir_path / entry.name;
        if (entry.folder) {
          if (std::find(std::begin(kNeverEntered), std::end(kNeverEntered), entry.name) != std::end(kNeverEntered)) continue;
          folders.emplace_back(std::move(full), std::move(shown));
          continue;
        }
        if (mode_ == SearchMode::Text) {
          search_file(shown, full);
          if (hits_.size() >= limits_.max_hits) {
            done = true;
            break;
          }
        } else if (auto score = path_score(needle_, shown)) {
          scored_.emplace_back(*score, std::move(shown));
        }
      }
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) stack.push_back(std::move(*it));
    }
    SearchResult result;
    if (mode_ == SearchMode::Text) {
      result.truncated = cut_short || hits_.size() >= limits_.max_hits;
      result.hits = std::move(hits_);
      return result;
    }
    std::sort(scored_.begin(), scored_.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    result.truncated = cut_short || scored_.size() > limits_.max_hits;
    for (std::size_t i = 0; i < scored_.size() && i < limits_.max_hits; ++i) {
      result.hits.push_back({std::move(scored_[i].second), std::nullopt, std::nullopt});
    }
    return result;
  }

 private:
  void add_hit(const std::string& shown, std::uint64_t line_number, std::string_view line) {
    hits_.push_back({shown, line_number, std::string(first_chars(trim(line), kHitChars))});
  }

  void search_file(const std::string& shown, const fs::path& full) {
    auto file = open_checked_file(folder_.root, shown, full);
    if (!file || file->size > limits_.max_file_bytes) return;
    buffer_.resize(static_cast<std::size_t>(file->size) + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == buffer_.size()) buffer_.resize(std::min<std::size_t>(buffer_.size() * 2, limits_.max_file_bytes));
      if (have >= limits_.max_file_bytes) break;
      const ssize_t n = ::read(file->fd.get(), buffer_.data() + have, buffer_.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    file->fd.reset();
    std::string_view bytes(buffer_.data(), std::min<std::size_t>(have, limits_.max_file_bytes));
    if (bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos || holds_private_key(bytes)) return;
    if (all_ascii(bytes)) {
      search_ascii(shown, bytes);
    } else {
      search_lines(shown, lossy_utf8(bytes));
    }
  }

  // ASCII text lower-cases byte for byte: one search over the whole file.
  void search_ascii(const std::string& shown, std::string_view bytes) {
    if (!needle_ascii_) return;
    ascii_lower_into(bytes, lowered_);
    std::string_view low = lowered_;
    std::size_t line_start = 0;
    std::uint64_t line_number = 1;
    std::size_t counted_to = 0;
    std::size_t at = low.find(needle_);
    while (at != std::string_view::npos) {
      if (hits_.size() >= limits_.max_hits) return;
      line_number += static_cast<std::uint64_t>(std::count(low.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                           low.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      const std::size_t lf_before = at == 0 ? std::string_view::npos : low.rfind('\n', at - 1);
      line_start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
      std::size_t line_end = low.find('\n', at);
      if (line_end == std::string_view::npos) line_end = low.size();
      std::string_view line = bytes.substr(line_start, line_end - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // A needle that ran into the carriage return does not match the line.
      if (at + needle_.size() <= line_start + line.size()) add_hit(shown, line_number, line);
      counted_to = line_end;
      if (line_end == low.size()) return;
      ++line_number;
      counted_to = line_end + 1;
      at = low.find(needle_, line_end + 1);
    }
  }

  void search_lines(const std::string& shown, const std::string& text) {
    std::string_view rest = text;
    std::uint64_t line_number = 0;
    while (true) {
      const std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      ++line_number;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (hits_.size() >= limits_.max_hits) return;
      bool match;
      if (all_ascii(line)) {
        ascii_lower_into(line, lowered_);
        match = needle_ascii_ && lowered_.find(needle_) != std::string::npos;
      } else {
        match = lower_text(line).find(needle_) != std::string::npos;
      }
      if (match) add_hit(shown, line_number, line);
      if (lf == std::string_view::npos) return;
      rest.remove_prefix(lf + 1);
    }
  }

  const OpenFolder& folder_;
  const std::string needle_;
  const bool needle_ascii_;
  const SearchMode mode_;
  const SearchLimits& limits_;
  std::vector<SearchHit> hits_;
  std::vector<std::pair<std::int64_t, std::string>> scored_;
  std::string buffer_;
  std::string lowered_;
};

}  // namespace

std::optional<SearchMode> parse_search_mode(std::string_view text) noexcept {
  if (text == "files") return SearchMode::Files;
  if (text == "text") return SearchMode::Text;
  return std::nullopt;
}

std::optional<std::int64_t> path_score(std::string_view needle, std::string_view display) {
  std::vector<UChar32> wanted;
  for (UChar32 c : code_points(needle)) {
    if (!u_isUWhiteSpace(c)) wanted.push_back(c);
  }
  if (wanted.empty()) return std::nullopt;
  const std::vector<UChar32> p = code_points(lower_text(display));
  std::size_t k = 0;
  std::int64_t score = 0;
  bool previous_matched = false;
  UChar32 previous = '/';
  for (UChar32 c : p) {
    if (k < wanted.size() && c == wanted[k]) {
      score += 1;
      if (previous_matched) score += 5;
      if (is_boundary(previous)) score += 8;
      ++k;
      previous_matched = true;
    } else {
      previous_matched = false;
    }
    previous = c;
  }
  if (k < wanted.size()) return std::nullopt;
  std::size_t last = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') last = i + 1;
  }
  if (std::search(p.begin() + static_cast<std::ptrdiff_t>(last), p.end(), wanted.begin(), wanted.end()) != p.end()) {
    score += 20;
  }
  const std::int64_t four = saturating_mul4(score);
  const auto length = static_cast<std::int64_t>(p.size());
  if (four < std::numeric_limits<std::int64_t>::min() + length) return std::numeric_limits<std::int64_t>::min();
  return four - length;
}

Result<SearchResult> search_folder(const OpenFolder& folder, std::string_view query, SearchMode mode,
                                   const SearchLimits& limits) {
  const std::string_view q = trim(query);
  const std::vector<UChar32> chars = code_points(q);
  if (chars.empty() || chars.size() > 200) return fail(EngineErrorKind::InvalidRequest, kSearchRefused);
  for (UChar32 c : chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail(EngineErrorKind::InvalidRequest, kSearchRefused);
  }
  return Walk(folder, lower_text(q), mode, limits).run();
}

}  // namespace orv::workspace
