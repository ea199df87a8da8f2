#include "local-providers/workspace/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "local-providers/workspace/checked_open.hpp"
#include "local-providers/workspace/listing.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/paths.hpp"
#include "local-providers/workspace/secret_names.hpp"
#include "local-providers/workspace/text_scan.hpp"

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

// True when the bytes are UTF-8 that lossy_utf8 would leave as they are;
// `first_high` is where the first byte outside ASCII is (npos for none).
bool well_formed(std::string_view bytes, std::size_t& first_high) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  first_high = find_non_ascii(bytes);
  for (std::size_t at = first_high; at != std::string_view::npos;) {
    auto i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    at = find_non_ascii(bytes, static_cast<std::size_t>(i));
  }
  return true;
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
      // The open folder's own path is its canonical path, without a lookup
      // per component; without /proc the path is resolved instead.
      process::UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir_fd) continue;
      std::optional<fs::path> canonical = descriptor_path(dir_fd.get());
      if (!canonical) {
        auto resolved = canonical_path(dir_path);
        if (!resolved) continue;
        canonical = std::move(*resolved);
      }
      if (!check_inside_folder(folder_.root, *canonical)) continue;
      std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
      if (!dir) continue;
      (void)dir_fd.release();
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
        if (entry.folder) {
          if (std::find(std::begin(kNeverEntered), std::end(kNeverEntered), entry.name) != std::end(kNeverEntered)) continue;
          folders.emplace_back(dir_path / entry.name, std::move(shown));
          continue;
        }
        if (mode_ == SearchMode::Text) {
          search_file(shown, ::dirfd(dir.get()), entry.name);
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

  // `name` is the file's entry in the open folder `folder_fd`.
  void search_file(const std::string& shown, int folder_fd, const std::string& name) {
    auto file = open_checked_file_at(folder_.root, shown, folder_fd, name);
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
    if (bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return;
    const std::size_t hits_before = hits_.size();
    std::size_t first_high = 0;
    if (well_formed(bytes, first_high)) {
      search_text(shown, bytes, first_high);
    } else {
      const std::string text = lossy_utf8(bytes);
      search_text(shown, text, find_non_ascii(text));
    }
    // A file holding a private key is not searched at all: its hits are
    // taken back. Looked for only once there are hits, as most files have
    // none.
    if (hits_.size() > hits_before && holds_private_key(bytes)) hits_.resize(hits_before);
  }

  // Only two kinds of line can hold the needle: one with a case-blind ASCII
  // match (an ASCII needle) and one with a byte outside ASCII, whose full
  // Unicode lower-casing can make or break a match. The scan jumps from one
  // such line to the next; every other line is passed over unread.
  void search_text(const std::string& shown, std::string_view text, std::size_t first_high) {
    constexpr auto npos = std::string_view::npos;
    std::size_t next_match = needle_ascii_ ? find_ascii_caseless(text, needle_) : npos;
    std::size_t next_high = first_high;
    std::size_t line_start = 0;  // the first line not yet looked at
    std::uint64_t line_number = 1;
    while (hits_.size() < limits_.max_hits) {
      const std::size_t at = std::min(next_match, next_high);
      if (at == npos) return;
      const void* lf_before = ::memrchr(text.data() + line_start, '\n', at - line_start);
      const std::size_t begin = lf_before ? static_cast<std::size_t>(static_cast<const char*>(lf_before) - text.data()) + 1 : line_start;
      line_number += count_line_feeds(text.substr(line_start, begin - line_start));
      std::size_t end = text.find('\n', at);
      if (end == npos) end = text.size();
      std::string_view line = text.substr(begin, end - begin);
      if (line.ends_with('\r')) line.remove_suffix(1);
      bool match;
      if (next_high < end) {
        match = lower_text(line).find(needle_) != std::string::npos;
      } else {
        // A needle that ran into the carriage return does not match the line.
        match = next_match < end && next_match + needle_.size() <= begin + line.size();
      }
      if (match) add_hit(shown, line_number, line);
      if (end == text.size()) return;
      line_start = end + 1;
      ++line_number;
      if (next_match != npos && next_match < line_start) next_match = find_ascii_caseless(text, needle_, line_start);
      if (next_high != npos && next_high < line_start) next_high = find_non_ascii(text, line_start);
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
};

}  // namespace

std::optional<SearchMode> parse_search_mode(std::string_view text) noexcept {
  if (text == "files") return SearchMode::Files;
  if (text == "text") return SearchMode::Text;
  return std::nullopt;
}

namespace {

// The score over characters (bytes of ASCII text or code points) of the
// wanted characters and the lower-cased path.
template <class Char>
std::optional<std::int64_t> score_chars(const std::vector<Char>& wanted, std::span<const Char> p) {
  if (wanted.empty()) return std::nullopt;
  std::size_t k = 0;
  std::int64_t score = 0;
  bool previous_matched = false;
  UChar32 previous = '/';
  for (Char c : p) {
    if (k < wanted.size() && c == wanted[k]) {
      score += 1;
      if (previous_matched) score += 5;
      if (is_boundary(previous)) score += 8;
      ++k;
      previous_matched = true;
    } else {
      previous_matched = false;
    }
    previous = static_cast<UChar32>(c);
  }
  if (k < wanted.size()) return std::nullopt;
  std::size_t after_slash = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == Char('/')) after_slash = i + 1;
  }
  const auto last = p.subspan(after_slash);
  if (std::search(last.begin(), last.end(), wanted.begin(), wanted.end()) != last.end()) score += 20;
  const std::int64_t four = saturating_mul4(score);
  const auto length = static_cast<std::int64_t>(p.size());
  if (four < std::numeric_limits<std::int64_t>::min() + length) return std::numeric_limits<std::int64_t>::min();
  return four - length;
}

}  // namespace

std::optional<std::int64_t> path_score(std::string_view needle, std::string_view display) {
  // ASCII on both sides lower-cases byte for byte: no code points to decode.
  if (all_ascii(needle) && all_ascii(display)) {
    std::vector<char> wanted;
    for (char c : needle) {
      if (!u_isUWhiteSpace(static_cast<unsigned char>(c))) wanted.push_back(c);
    }
    thread_local std::string lowered;
    ascii_lower_into(display, lowered);
    return score_chars<char>(wanted, std::span<const char>(lowered));
  }
  std::vector<UChar32> wanted;
  for (UChar32 c : code_points(needle)) {
    if (!u_isUWhiteSpace(c)) wanted.push_back(c);
  }
  const std::vector<UChar32> p = code_points(lower_text(display));
  return score_chars<UChar32>(wanted, std::span<const UChar32>(p));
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
