/*
 * Decides which paths may be used within an open folder, in two stages that share the same name
 * tests. The text from outside is checked piece by piece before the file system is asked; the
 * canonical path is then checked again, because a link can lead somewhere the text did not show.
 * check_final_path applies a stricter form to the path of a file already opened. Containment is
 * judged on whole components, byte for byte, so root and path must both be canonical.
 */
#include "local-providers/workspace/path_rules.hpp"

#include <array>

#include "local-providers/core/utf8.hpp"
#include "local-providers/workspace/messages.hpp"
#include "local-providers/workspace/paths.hpp"
#include "local-providers/workspace/secret_names.hpp"

namespace orv::workspace {
namespace {

std::unexpected<EngineError> path_error(std::string_view message) {
  return std::unexpected(new_engine_error(EngineErrorKind::InvalidRequest, message));
}

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `upper` must already be in upper case, as only `text` is converted. Bytes outside a to z have to
// match exactly.
bool equals_ascii_upper(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Windows drops these endings when it opens a name, so ".git. " would reach the same folder as
// ".git".
std::string_view trim_trailing_dots_and_spaces(std::string_view name) noexcept {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return name;
}

bool is_device_name(std::string_view stem) noexcept {
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ascii_upper(stem, device)) return true;
  }
  // The size test must come first, as stem[3] is read next. "COM1" is a device, while "COM0" and
  // "COM10" are ordinary names.
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  return equals_ascii_upper(stem.substr(0, 3), "COM") || equals_ascii_upper(stem.substr(0, 3), "LPT");
}

// C0 controls, DEL and C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F").
bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // 0xC2 cannot be a continuation byte, so in valid UTF-8 it always starts a two-byte character.
    // "\xC2\x85" is refused and "\xC2\xA0", the no-break space, passes.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The components of `path` after those of `root`, or none when root's
// components are not its first ones (exact bytes).
std::optional<std::vector<std::string_view>> components_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& path) {
  const auto base = path_components(root.native());
  // The returned views point into `path`, which must outlive them.
  auto all = path_components(path.native());
  if (all.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Whole components are compared, so the root "/x/proj" does not contain "/x/projects/a".
    if (all[i] != base[i]) return std::nullopt;
  }
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(base.size()));
  return all;
}

}  // namespace

// ".Git" and ".git ." match; ".gitignore" does not.
bool is_git_name(std::string_view name) noexcept {
  return equals_ascii_upper(trim_trailing_dots_and_spaces(name), ".GIT");
}

// "PROGRA~1" matches and "notes~" does not. An ordinary name such as "backup~2024" matches as well
// and is treated as an alias.
bool is_short_name_alias(std::string_view text) noexcept {
  const std::size_t tilde = text.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == text.size()) return false;
  for (char c : text.substr(tilde + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_reserved_name(std::string_view name) noexcept {
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return true;
  if (is_short_name_alias(name)) return true;
  // Spaces before the dot are cut too, so "nul .txt" has the stem "nul" and is refused.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (is_device_name(stem)) return true;
  // Catches an alias that has an extension: "LONGFI~1.TXT" is tested as "LONGFI~1".
  const std::size_t last_dot = name.rfind('.');
  return last_dot != std::string_view::npos && is_short_name_alias(name.substr(0, last_dot));
}

Result<std::vector<std::string>> check_relative_path(std::string_view text) {
  if (text.size() > kMaxRelativePathBytes || !utf8::is_valid(text) || has_control_character(text) ||
      text.find_first_of("\\:") != std::string_view::npos) {
    return path_error(kPathNotAllowed);
  }
  std::vector<std::string> pieces;
  // Must return before the loop, which would refuse the empty text as an empty piece.
  if (text.empty()) return pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The empty piece covers a leading, doubled or trailing "/", so "/etc", "a//b" and "a/" are
    // all refused.
    if (piece.empty() || piece == "." || piece == ".." || is_git_name(piece) || is_reserved_name(piece)) {
      return path_error(kPathNotAllowed);
    }
    pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

Result<void> check_inside_folder(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto below = components_below(root, path);
  if (!below) return path_error(kLeadsOut);
  for (std::string_view part : *below) {
    // The text check cannot see this case: a link "docs" to ".git/hooks" has a harmless name, but
    // its canonical path has a ".git" component.
    if (is_git_name(part) || is_reserved_name(part)) return path_error(kRepositoryFiles);
  }
  return {};
}

Result<std::filesystem::path> resolve_in_folder(const std::filesystem::path& root, std::string_view text) {
  auto pieces = check_relative_path(text);
  if (!pieces) return std::unexpected(std::move(pieces).error());
  std::filesystem::path joined = root;
  // Appending an absolute path would replace `joined` altogether. check_relative_path rules that
  // out, since no piece is empty or holds a "/".
  for (const std::string& piece : *pieces) joined /= piece;
  auto canonical = canonical_path(joined);
  if (!canonical) return path_error(kNoSuchEntry);
  if (auto inside = check_inside_folder(root, *canonical); !inside) return std::unexpected(std::move(inside).error());
  return std::move(*canonical);
}

std::optional<std::string> display_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto below = components_below(root, path);
  if (!below) return std::nullopt;
  std::string out;
  for (std::string_view part : *below) {
    // Refused rather than replaced, so the shown text is always the exact bytes of the path.
    if (!utf8::is_valid(part)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<void> check_final_path(const std::filesystem::path& root, const std::filesystem::path& path, SecretTest secrets) {
  // Exact bytes (path_starts_with): a case-blind test would accept a sibling
  // /x/PROJ for the root /x/proj, which a swap could lead to.
  if (!path_starts_with(path, root)) return path_error(kLeadsOut);
  auto below = components_below(root, path);
  // An empty list means the path is the root itself, which is no file inside it.
  if (!below || below->empty()) return path_error(kLeadsOut);
  for (std::string_view raw : *below) {
    // The lossy form gives the name tests valid text even when the file name holds bad bytes.
    const std::string part = utf8::lossy(raw);
    if (is_git_name(part) || is_reserved_name(part)) return path_error(kPathNotAllowed);
    // Applied to every component below the root, so a folder with a secret name refuses whatever
    // lies under it.
    if (secrets == SecretTest::Apply && is_secret_file_name(part)) {
      return std::unexpected(new_engine_error(EngineErrorKind::ToolDenied, kHoldsSecret));
    }
  }
  return {};
}

}  // namespace orv::workspace
