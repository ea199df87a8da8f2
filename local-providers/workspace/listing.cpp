/*
 * Turns one directory inside an open folder into a sorted list of entries, each with a kind, a
 * size for files, a secret mark and git's letter. list_folder drives the rest: it has the path
 * text resolved and checked, takes the git status from the shared cache or a new run, then filters
 * each directory name before building its entry. Git's paths and the entries' display paths are
 * both relative to the root with "/" between components, so the two are matched as plain strings.
 * Sorting comes last, over lower-cased keys.
 */
#include "local-providers/workspace/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/paths.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {
namespace fs = std::filesystem;
namespace {

// Lets unique_ptr close the stream on every way out of list_folder. unique_ptr does not call its
// deleter for null, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Folds git's two status columns, index then work tree, into one letter. The order of the tests
// settles mixed states: "RD" gives 'R', "AD" gives 'A', " D" gives 'D', and "UU" falls through to
// 'M'.
char status_letter(char x, char y) {
  if (x == '?' && y == '?') return '?';
  if (x == '!' || x == '?') {
    if (y == 'D') return 'D';
    if (y == 'R') return 'R';
    return 'M';
  }
  if (x == 'R' || y == 'R') return 'R';
  if (x == 'A') return 'A';
  if (x == 'D' || y == 'D') return 'D';
  return 'M';
}

ListingEntry build_entry(const fs::path& root, const fs::path& dir, const std::string& shown, std::string name,
                         const GitStatusList& statuses) {
  ListingEntry e;
  e.path = shown.empty() ? name : shown + "/" + name;
  const fs::path full = dir / name;
  struct stat st {};
  // When lstat fails, for instance because the entry has just been removed, the entry is still
  // listed, as kind Other with no size.
  if (::lstat(full.c_str(), &st) == 0) {
    const struct stat* target = &st;
    struct stat followed {};
    bool known = true;
    if (S_ISLNK(st.st_mode)) {
      e.link = true;
      auto canonical = canonical_path(full);
      // A link takes the kind and size of its target only when the target resolves to a place
      // inside the root that is no git or reserved name. Otherwise it stays Other with no size, so
      // the listing tells nothing about what lies outside. `known` must be tested before `target`
      // is used, since `followed` is still all zero after a failure.
      known = canonical && check_inside_folder(root, *canonical).has_value() && ::stat(canonical->c_str(), &followed) == 0;
      target = &followed;
    }
    if (known && S_ISDIR(target->st_mode)) {
      e.kind = EntryKind::Dir;
    } else if (known && S_ISREG(target->st_mode)) {
      e.kind = EntryKind::File;
      e.size_bytes = static_cast<std::uint64_t>(target->st_size);
    }
  }
  // Matched by the entry's own path, so a link gets the link's status and not its target's. The
  // kind must be settled first, because folders match by further rules.
  if (statuses) e.git = git_letter_for(*statuses, e.path, e.kind == EntryKind::Dir);
  // Must run before the move below, which leaves `name` unspecified.
  e.sensitive = is_secret_file_name(name);
  e.name = std::move(name);
  return e;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::Dir: return "dir";
    case EntryKind::File: return "file";
    case EntryKind::Other: break;
  }
  return "other";
}

// The root locale keeps the result the same on every machine: "I" becomes "i" even where the
// system language is Turkish.
std::string lower_text(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// U8_NEXT moves `i` past one character or one ill-formed sequence and makes `c` negative for the
// latter, so "a\xFFb" becomes "a", U+FFFD, "b". Well-formed text comes back unchanged, which
// parse_git_status uses as its validity test.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// Each field is two status letters, a space and the path: " M src/a.c" gives x ' ', y 'M' and the
// path "src/a.c".
std::vector<GitStatusEntry> parse_git_status(std::string_view output) {
  std::vector<GitStatusEntry> entries;
  while (!output.empty()) {
    const std::size_t nul = output.find('\0');
    std::string_view field = output.substr(0, nul);
    output.remove_prefix(nul == std::string_view::npos ? output.size() : nul + 1);
    // Keeps substr(3) below from throwing on a short field. A field of exactly 3 bytes gives an
    // empty path, which is dropped further down.
    if (field.size() < 3) continue;
    const char x = field[0];
    const char y = field[1];
    std::string_view path = field.substr(3);
    if (x == 'C' || x == 'R') {  // the path it was copied or moved from
      // With -z the old path follows as a field of its own. It must be consumed before any
      // `continue` below, or the next round would read it as a status field.
      const std::size_t next = output.find('\0');
      output.remove_prefix(next == std::string_view::npos ? output.size() : next + 1);
    }
    if (path.empty() || lossy_utf8(path) != path) continue;
    if (x == '!' && y == '!') continue;
    if (entries.size() >= kMaxStatusEntries) continue;
    // An untracked folder is printed as "keys/"; without the slash its last component is the plain
    // name that the secret test needs.
    std::string_view bare = path;
    while (bare.ends_with('/')) bare.remove_suffix(1);
    entries.push_back({std::string(path), status_letter(x, y), path_has_secret_name(bare)});
  }
  return entries;
}

GitStatusList git_status(const OpenFolder& folder, const GitRunnerOptions& options,
                         std::chrono::steady_clock::duration max_age) {
  if (!folder.git_cache) return nullptr;
  GitStatusCache& cache = *folder.git_cache;
  std::lock_guard lock(cache.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (cache.at && cache.list && now - *cache.at < max_age) return cache.list;
  ++cache.runs;
  auto out = run_git(folder,
                     {"status", "--porcelain=v1", "-z", "--untracked-files=normal", "--ignore-submodules=all"},
                     kStatusOutputLimit, options);
  // Truncated output is refused whole, since its last path may be cut short. On any failure the
  // cached list and its time stay as they were, so the next caller with a stale cache starts git
  // again.
  if (!out || !out->success || out->truncated) return nullptr;
  cache.list = std::make_shared<const std::vector<GitStatusEntry>>(parse_git_status(out->stdout_bytes));
  // The age counts from the end of the run and not from `now`, so a slow run does not use up the
  // time for which its result is shared.
  cache.at = std::chrono::steady_clock::now();
  return cache.list;
}

// The first matching entry in git's order wins. For the folder "src" an entry "src/a.c" gives 'M',
// while the added "/" keeps "src2/a.c" from matching.
std::optional<char> git_letter_for(const std::vector<GitStatusEntry>& entries, std::string_view path, bool is_folder) {
  const std::string as_folder = std::string(path) + "/";
  for (const auto& e : entries) {
    if (e.path == path) return e.letter;
    if (is_folder && e.path == as_folder) return e.letter;
    // Git prints a wholly untracked folder as one entry, so "build/" must also answer for
    // "build/x.o" beneath it.
    if (e.path.ends_with('/') && path.starts_with(e.path)) return '?';
    if (is_folder && e.path.starts_with(as_folder)) return 'M';
  }
  return std::nullopt;
}

// list_folder passes lossy text, so U+FFFD marks a name whose bytes could not be shown faithfully,
// and a path made from it would not lead back to the file. Control characters, "\" and ":" are
// refused by check_relative_path as well, so showing such names would offer paths that cannot be
// asked for.
std::optional<std::string> shown_entry_name(std::string_view name) {
  if (is_git_name(name) || is_reserved_name(name)) return std::nullopt;
  if (name.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Ill-formed input makes `c` negative, so the first test covers it too.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\' || c == ':') return std::nullopt;
  }
  return std::string(name);
}

// list_folder sorts by the same rule over prepared keys; a change here needs the same change
// there.
bool list_entry_before(const ListingEntry& a, const ListingEntry& b) {
  const bool ad = a.kind == EntryKind::Dir;
  const bool bd = b.kind == EntryKind::Dir;
  if (ad != bd) return ad;
  // std::string compares as unsigned bytes, the shorter first on a prefix.
  return lower_text(a.name) < lower_text(b.name);
}

Result<Listing> list_folder(const OpenFolder& folder, std::string_view text, const GitRunnerOptions& options) {
  auto path = resolve_in_folder(folder.root, text);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(EngineErrorKind::InvalidRequest, kNotAFolder);
  auto shown = display_path(folder.root, *path);
  if (!shown) return fail(EngineErrorKind::InvalidRequest, kCannotShow);
  GitStatusList statuses = git_status(folder, options);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path->c_str()));
  if (!dir) return fail(EngineErrorKind::InvalidRequest, kFolderUnreadable);
  Listing listing;
  listing.path = *shown;
  while (dirent* d = ::readdir(dir.get())) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    // readdir may overwrite d_name on its next call, so the text is copied here.
    auto name = shown_entry_name(lossy_utf8(raw));
    if (!name) continue;
    // Tested after the name filter and before adding: exactly 500 showable entries leave
    // `truncated` false, and a 501st sets it. The entries kept are the first 500 that readdir
    // gave, not the first 500 in sorted order.
    if (listing.entries.size() >= kMaxListingEntries) {
      listing.truncated = true;
      break;
    }
    listing.entries.push_back(build_entry(folder.root, *path, *shown, std::move(*name), statuses));
  }
  // Lower-cased once per entry, not per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) keys.emplace_back(lower_text(listing.entries[i].name), i);
  // Stable, so names equal after lower-casing, such as "README" and "readme", keep the order in
  // which they were read.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    const bool xd = listing.entries[x.second].kind == EntryKind::Dir;
    const bool yd = listing.entries[y.second].kind == EntryKind::Dir;
    if (xd != yd) return xd;
    return x.first < y.first;
  });
  std::vector<ListingEntry> sorted;
  sorted.reserve(keys.size());
  // Each index occurs once in `keys`, so no entry is moved from twice.
  for (auto& k : keys) sorted.push_back(std::move(listing.entries[k.second]));
  listing.entries = std::move(sorted);
  return listing;
}

}  // namespace orv::workspace
