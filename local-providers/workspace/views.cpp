/*
 * Answers the page's questions about an open folder: a bounded preview of one file, git's list of
 * changes with one file's diff, and the JSON of these and of listings and searches. preview_file
 * judges a file by name before opening it, then by content, and gives content only for text.
 * git_diff_file starts from git's status, which decides whether a diff is built here from
 * preview_file or asked of git through diff_run. Git's output leaves only after the one-file test
 * and the private-key test. The JSON functions only format what they are given.
 */
#include "local-providers/workspace/views.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local-providers/core/json.hpp"
#include "local-providers/workspace/checked_open.hpp"
#include "local-providers/workspace/messages.hpp"
#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {
namespace {

// A NUL byte beyond the first 8192 bytes does not make a file binary; it is then previewed as
// text.
constexpr std::size_t kBinaryProbe = 8192;

// Refusals worded here share the kind InvalidRequest; errors of called functions are passed on as
// they came.
std::unexpected<EngineError> refuse(std::string_view message) {
  return std::unexpected(new_engine_error(EngineErrorKind::InvalidRequest, message));
}

// Lines split at line feeds, a carriage return before one dropped; a last
// line without a line feed counts; the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so its buffer must outlive the result. "a\r\nb" gives "a" and
  // "b"; "a\n" gives one line, not two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // npos + 1 would wrap to 0, remove nothing and loop forever, so the last line takes the whole
    // rest.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return lines;
}

std::string_view kind_name(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::Text: return "text";
    case PreviewKind::Binary: return "binary";
    case PreviewKind::Sensitive: break;
  }
  // Sensitive and values outside the enum end here, so an unknown kind reads as the most
  // restrictive one.
  return "sensitive";
}

// With `head` the working tree is compared with the last commit, staged changes included; without
// it, with the index. A git that could not run and one that reported failure both give none.
std::optional<GitOutput> diff_run(const OpenFolder& folder, std::string_view text, bool head, const GitRunnerOptions& options) {
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=all",
                                   "--unified=3"};
  if (head) args.emplace_back("HEAD");
  // After "--" git takes `text` as a path, even when it begins with a dash or equals a branch
  // name.
  args.emplace_back("--");
  args.emplace_back(text);
  auto out = run_git(folder, args, kDiffOutputLimit, options);
  if (!out || !out->success) return std::nullopt;
  return out;
}

}  // namespace

Result<FilePreview> preview_file(const OpenFolder& folder, std::string_view text) {
  auto resolved = resolve_in_folder(folder.root, text);
  if (!resolved) return std::unexpected(resolved.error());
  auto shown = display_path(folder.root, *resolved);
  if (!shown) return refuse(kCannotShow);
  FilePreview preview;
  preview.path = *shown;
  // The name tested is that of the resolved path, so a link with a harmless name is judged by the
  // file it leads to.
  if (path_has_secret_name(*shown)) {
    struct stat st {};
    // Only the size is looked up, without opening the file; a failing stat leaves it 0.
    preview.size_bytes = ::stat(resolved->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    preview.kind = PreviewKind::Sensitive;
    return preview;
  }
  auto file = open_checked_file(folder.root, text, *resolved);
  if (!file) return std::unexpected(file.error());
  preview.size_bytes = file->size;
  // One byte more than is shown tells a file of exactly 262144 bytes, which is complete, from a
  // longer one, which is truncated.
  std::string bytes(kPreviewBytes + 1, '\0');
  std::size_t have = 0;
  // read may give less than asked, so it is repeated until the buffer is full or the file ends. A
  // signal's interruption is no failure.
  while (have < bytes.size()) {
    const ssize_t n = ::read(file->fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(kCannotRead);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  file->fd.reset();
  bytes.resize(have);
  if (std::string_view(bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    preview.kind = PreviewKind::Binary;
    return preview;
  }
  // The test covers all bytes read, before the cut below. A file already found binary does not get
  // here, but its content is not given either.
  if (holds_private_key(bytes)) {
    preview.kind = PreviewKind::Sensitive;
    return preview;
  }
  std::string_view kept = std::string_view(bytes).substr(0, kPreviewBytes);
  if (have > kPreviewBytes) {
    preview.truncated = true;
    // A truncated preview ends after its last whole line. When the first 262144 bytes hold no line
    // feed, all of them are kept.
    const std::size_t lf = kept.rfind('\n');
    if (lf != std::string_view::npos) kept = kept.substr(0, lf + 1);
  }
  preview.content = lossy_utf8(kept);
  return preview;
}

// Walks the output as header lines, then body. For "x.txt" the first line must be "diff --git
// a/x.txt b/x.txt", and a second "diff " line fails. Empty output passes: an unchanged file has an
// empty diff.
bool diff_is_of_one_file(std::string_view output, std::string_view text) {
  const std::string header = "diff --git a/" + std::string(text) + " b/" + std::string(text);
  const std::string a = "a/" + std::string(text);
  const std::string b = "b/" + std::string(text);
  bool seen_header = false;
  bool in_body = false;
  for (std::string_view line : split_lines(output)) {
    if (line.starts_with("diff ")) {
      if (seen_header || line != header) return false;
      seen_header = true;
      in_body = false;
      continue;
    }
    if (!seen_header) return false;
    // Body lines are content and must not be read as headers: a removed line "-- old" appears as
    // "--- old" and would pass for a file name.
    if (in_body) continue;
    if (line.starts_with("@@") || line.starts_with("Binary files ")) {
      in_body = true;
      continue;
    }
    if (line.starts_with("rename ") || line.starts_with("copy ")) return false;
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      std::string_view named = line.substr(4);
      // Git ends a name containing spaces with a tab in these two lines.
      if (named.ends_with('\t')) named.remove_suffix(1);
      // /dev/null stands for the missing side of an added or deleted file.
      if (named != "/dev/null" && named != a && named != b) return false;
    }
  }
  return true;
}

Result<FolderChanges> git_diff_file(const OpenFolder& folder, const std::optional<std::string>& text,
                                    const GitRunnerOptions& options) {
  FolderChanges answer;
  GitStatusList status = git_status(folder, options);
  // A failing status is no error: the answer says `git` false and has no changes.
  answer.git = static_cast<bool>(status);
  if (status) answer.changes = *status;
  if (!text) return answer;
  // Tested before the path reaches the disk or git's diff.
  if (path_has_secret_name(*text)) return refuse(kSecretChanges);
  const std::optional<char> mark = git_letter_for(answer.changes, *text, false);
  // Git's diff leaves out untracked files, so one is written here with every line added: "a\nb\n"
  // gives "@@ -0,0 +1,2 @@", "+a" and "+b".
  if (mark == '?') {
    auto preview = preview_file(folder, *text);
    if (!preview) return std::unexpected(preview.error());
    // The name passed above, but the resolved name or a private key in the content can still make
    // the file sensitive.
    if (preview->kind == PreviewKind::Sensitive) return refuse(kSecretChanges);
    const std::string content = preview->content.value_or("");
    const auto lines = split_lines(content);
    std::string diff = "--- /dev/null\n+++ b/" + *text + "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
    for (auto line : lines) {
      diff += '+';
      diff += line;
      diff += '\n';
    }
    answer.file = FileDiff{preview->path, std::move(diff), preview->truncated};
    return answer;
  }
  if (auto checked = check_relative_path(*text); !checked) return std::unexpected(checked.error());
  auto resolved = resolve_in_folder(folder.root, *text);
  if (!resolved) {
    bool deleted = false;
    // A deleted file cannot be resolved; it goes on to git only when the status lists this very
    // path with 'D'. Otherwise the resolving error stands.
    for (const auto& e : answer.changes) deleted = deleted || (e.path == *text && e.letter == 'D');
    if (!deleted) return std::unexpected(resolved.error());
  } else {
    // resolve_in_folder gives a canonical path, so the link test looks at the
    // given path itself.
    struct stat st {};
    struct stat lst {};
    // A directory would make git report all files below it, so only a regular file passes. lstat
    // does not follow a link in the last part of the path.
    if (::stat(resolved->c_str(), &st) != 0 || ::lstat((folder.root / *text).c_str(), &lst) != 0 ||
        !S_ISREG(st.st_mode) || S_ISLNK(lst.st_mode)) {
      return refuse(kOneFileOnly);
    }
  }
  auto out = diff_run(folder, *text, true, options);
  // The comparison with HEAD fails in a repository without commits; the index is then the only
  // thing to compare with.
  if (!out) out = diff_run(folder, *text, false, options);
  if (!out) return refuse(kNoDiff);
  std::string diff = lossy_utf8(out->stdout_bytes);
  if (!diff_is_of_one_file(diff, *text)) return refuse(kOneFileOnly);
  // The key test runs on git's raw bytes, and removed lines count too: a key just deleted from the
  // file would still show in its diff.
  if (holds_private_key(out->stdout_bytes)) return refuse(kSecretChanges);
  answer.file = FileDiff{*text, std::move(diff), out->truncated};
  return answer;
}

// Paths and names go through append_escaped because they may hold quotes or control characters. An
// unknown size is null, which differs from a size of 0.
std::string listing_json(const Listing& listing) {
  std::string out = "{\"path\":";
  json::append_escaped(out, listing.path);
  out += ",\"entries\":[";
  bool first = true;
  for (const auto& e : listing.entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    json::append_escaped(out, e.name);
    out += ",\"path\":";
    json::append_escaped(out, e.path);
    out += ",\"kind\":\"";
    out += entry_kind_name(e.kind);
    out += "\",\"link\":";
    out += e.link ? "true" : "false";
    out += ",\"size_bytes\":";
    out += e.size_bytes ? std::to_string(*e.size_bytes) : "null";
    out += ",\"git\":";
    if (e.git) {
      out += '"';
      out += *e.git;
      out += '"';
    } else {
      out += "null";
    }
    out += ",\"sensitive\":";
    out += e.sensitive ? "true" : "false";
    out += '}';
  }
  out += "],\"truncated\":";
  out += listing.truncated ? "true" : "false";
  out += '}';
  return out;
}

// Content is null for binary and sensitive files, while an empty text file has "".
std::string preview_json(const FilePreview& p) {
  std::string out = "{\"path\":";
  json::append_escaped(out, p.path);
  out += ",\"size_bytes\":" + std::to_string(p.size_bytes);
  out += ",\"kind\":\"";
  out += kind_name(p.kind);
  out += "\",\"content\":";
  if (p.content) {
    json::append_escaped(out, *p.content);
  } else {
    out += "null";
  }
  out += ",\"truncated\":";
  out += p.truncated ? "true" : "false";
  out += '}';
  return out;
}

// A hit without a line number or text keeps both keys, with null as the value.
std::string search_json(const SearchResult& r) {
  std::string out = "{\"hits\":[";
  bool first = true;
  for (const auto& h : r.hits) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    json::append_escaped(out, h.path);
    out += ",\"line\":";
    out += h.line ? std::to_string(*h.line) : "null";
    out += ",\"text\":";
    if (h.text) {
      json::append_escaped(out, *h.text);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "],\"truncated\":";
  out += r.truncated ? "true" : "false";
  out += '}';
  return out;
}

// Entries marked secret are still listed by path, with "sensitive" true; `file` is null when no
// file's diff was asked for.
std::string changes_json(const FolderChanges& c) {
  std::string out = "{\"git\":";
  out += c.git ? "true" : "false";
  out += ",\"changes\":[";
  bool first = true;
  for (const auto& e : c.changes) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    json::append_escaped(out, e.path);
    out += ",\"mark\":\"";
    out += e.letter;
    out += "\",\"sensitive\":";
    out += e.secret ? "true" : "false";
    out += '}';
  }
  out += "],\"file\":";
  if (c.file) {
    out += "{\"path\":";
    json::append_escaped(out, c.file->path);
    out += ",\"diff\":";
    json::append_escaped(out, c.file->diff);
    out += ",\"truncated\":";
    out += c.file->truncated ? "true" : "false";
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace orv::workspace
