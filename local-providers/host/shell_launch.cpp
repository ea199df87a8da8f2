/*
 * Turns a request for a confined shell into a container launch: the folder grants, the container's
 * name, the program and its arguments. build_shell_launch takes every grant through
 * terminal_folder_grant and finds the shell's own read folders with program_in_view and
 * binary_read_folders. It repeats only the plain-path and home tests, so the folder has to pass
 * check_terminal_sandbox_folder first. The functions keep no state between calls, but several read
 * the file system or the environment, so their answers can change with it. The path-literal,
 * profile and environment-name functions at the end stand apart from that path.
 */
#include "local-providers/host/shell_launch.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "local-providers/core/utf8.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/workspace/paths.hpp"

namespace orv::host {
namespace fs = std::filesystem;
namespace {

// Each refusal in check_terminal_sandbox_folder gives this one message, whichever rule matched.
Result<fs::path> refuse_folder() { return fail(EngineErrorKind::Sandbox, "this folder cannot be the terminal's sandbox"); }

// The scalar values of valid UTF-8 text.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, which is why the text must already be valid UTF-8. The
    // bytes C3 A9 make len 2, the lead gives 3, and 3 shifted by 6 with 0x29 added is U+00E9.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Works on scalar values, not bytes: U+0080 to U+009F are controls that UTF-8 writes in two bytes,
// while a harmless letter such as U+00C0 (C3 80) has a byte in that same range.
bool has_control(std::string_view text) {
  for (char32_t c : scalars(utf8::lossy(text))) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds the letters a to z only; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// A path that cannot be resolved is kept as given, so the comparisons that use it still have
// something to test.
fs::path canonical_or_same(const fs::path& p) {
  auto c = canonical_path(p);
  return c ? *c : p;
}

// stat follows links, so a link to an executable regular file passes. A relative path is refused
// before the file system is asked.
bool is_executable_file(const fs::path& p) {
  struct stat st{};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string lower_unicode(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result the same under every user locale; Turkish rules, for one,
  // would lower "I" differently and change the container names hashed from this text.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view shell_mode_text(ShellMode mode) noexcept { return mode == ShellMode::Agent ? "agent" : "terminal"; }

fs::path program_in_view(const fs::path& program) {
  const fs::path parent = program.parent_path();
  if (parent.empty() || !program.has_filename()) return program;
  // The system folders are in the view as the host has them, links included.
  for (const auto& s : process::system_read_folders()) {
    if (path_starts_with(parent, s)) return program;
  }
  // Only the folder is resolved. If /home/u/cli links to /home/u/opt, then /home/u/cli/sh becomes
  // /home/u/opt/sh, even when sh is itself a link.
  return canonical_or_same(parent) / program.filename();
}

Result<std::vector<fs::path>> binary_read_folders(const fs::path& binary, const fs::path& home) {
  const fs::path parent = program_in_view(binary).parent_path();
  // A bare name has an empty parent, and the root is its own parent; neither gives a folder to
  // grant.
  if (parent.empty() || parent == binary) return fail(EngineErrorKind::Sandbox, "a binary has no folder");
  std::vector<fs::path> candidates{parent};
  struct stat st{};
  // lstat looks at the entry itself, so only a program that is a link gets its target's tree as a
  // second candidate.
  if (::lstat(binary.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto target = canonical_path(binary)) {
      fs::path tree = target->parent_path();
      // Climbs from the target's folder and stops at the nearest node_modules:
      // /home/u/lib/node_modules/pkg/bin/cli.js gives /home/u/lib/node_modules, so sibling
      // packages can be read too. Without such a folder, tree stays the target's own folder.
      for (fs::path p = target->parent_path(); p.has_relative_path(); p = p.parent_path()) {
        if (p.filename() == "node_modules") {
          tree = p;
          break;
        }
      }
      // A link to a neighbour in the same folder adds nothing, so that folder is not granted
      // twice.
      if (path_components(tree.native()) != path_components(parent.native())) candidates.push_back(tree);
    }
  }
  std::vector<fs::path> folders;
  for (const auto& c : candidates) {
    bool system = false;
    for (const auto& s : process::system_read_folders()) system = system || path_starts_with(c, s);
    // The home test wins over the system test. The list ends up empty when each candidate is a
    // system folder outside the home, which is a valid result.
    if (path_starts_with(c, home) || !system) folders.push_back(c);
  }
  return folders;
}

// Looks at the text alone and never at the file system. A ".." is refused because the prefix
// comparisons made on such paths would otherwise judge a different folder from the one reached.
bool is_plain_absolute_path(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

RefusedFolders linux_refused_folders() {
  RefusedFolders r;
  const fs::path temp = process::user_temp_folder_path();
  r.containing = {"/tmp", "/var/tmp", "/run", "/dev", "/proc", "/sys", temp};
  for (std::string_view root : {process::kTurnsScratchRoot, process::kAgentScratchRoot,
                                process::kTerminalsScratchRoot, process::kWorkspacesScratchRoot}) {
    r.containing.push_back(temp / root);
  }
  // /tmp and /var/tmp are absent here, so a folder below them is refused only if another entry,
  // such as the user's temporary folder, encloses it.
  r.enclosing = {"/run", "/dev", "/proc", "/sys", temp};
  // An unset, empty or relative value is ignored.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    r.containing.emplace_back(runtime);
    r.enclosing.emplace_back(runtime);
  }
  // The runtime folder is the user's whatever the environment says.
  const fs::path by_id = fs::path("/run/user") / std::to_string(::getuid());
  r.containing.push_back(by_id);
  r.enclosing.push_back(by_id);
  return r;
}

Result<fs::path> check_terminal_sandbox_folder(const fs::path& folder, const fs::path& home) {
  return check_terminal_sandbox_folder(folder, home, linux_refused_folders());
}

Result<fs::path> check_terminal_sandbox_folder(const fs::path& folder, const fs::path& home,
                                               const RefusedFolders& refused) {
  if (!is_plain_absolute_path(folder)) return refuse_folder();
  if (has_control(folder.native())) return refuse_folder();
  // The folder and every ancestor below the root: readable, and no link.
  {
    fs::path step = "/";
    for (std::string_view part : path_components(folder.native())) {
      if (part == "/") continue;
      step /= std::string(part);
      struct stat st{};
      // lstat does not follow the last component, and the walk tests one level at a time, so a
      // link at any depth is noticed.
      if (::lstat(step.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return refuse_folder();
    }
  }
  auto canonical = canonical_path(folder);
  if (!canonical || !is_plain_absolute_path(*canonical)) return refuse_folder();
  struct stat st{};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse_folder();
  const fs::path real_home = canonical_or_same(home);
  // Refuses the home itself and whatever contains it: with home /home/u, both /home/u and /home
  // fail.
  if (path_starts_with(real_home, *canonical)) return refuse_folder();
  if (path_starts_with(*canonical, real_home)) {
    const std::size_t depth = path_components(real_home.native()).size();
    const auto parts = path_components(canonical->native());
    if (parts.size() > depth) {
      // The root counts as a component, so /home/u has depth 3 and parts[3] of /home/u/.config/x
      // is ".config", which is refused. Only this first level is tested: /home/u/work/.cache
      // passes because its first part is "work".
      const std::string_view first = parts[depth];
      if (first.starts_with('.') || ascii_iequal(first, "bin") || ascii_iequal(first, "Library") ||
          ascii_iequal(first, "AppData")) {
        return refuse_folder();
      }
    }
  }
  for (const auto& c : refused.containing) {
    // The folder may not be an entry or an ancestor of one: /var fails because it contains
    // /var/tmp. Both the resolved and the written form are compared, since an entry may itself be
    // reached through a link.
    if (path_starts_with(canonical_or_same(c), *canonical) || path_starts_with(c, *canonical)) return refuse_folder();
  }
  for (const auto& e : refused.enclosing) {
    // The opposite direction: the folder may not be an entry or lie below it, so /run/x fails.
    if (path_starts_with(*canonical, canonical_or_same(e)) || path_starts_with(*canonical, e)) return refuse_folder();
  }
  return *canonical;
}

Result<process::Grant> terminal_folder_grant(const fs::path& home, const fs::path& folder, bool write) {
  // Refuses the home and its ancestors for read grants as well as write grants, since either would
  // open the whole home to the shell.
  if (!is_plain_absolute_path(folder) || path_starts_with(home, folder)) {
    return fail(EngineErrorKind::Sandbox, "the terminal's folder cannot be confined safely");
  }
  auto text = process::launch_text(folder);
  if (!text) return std::unexpected(text.error());
  return process::Grant{std::move(*text), write};
}

Result<process::ContainerLaunch> build_shell_launch(const ShellLaunchRequest& request) {
  process::ContainerLaunch launch;
  // These two are the only writable grants; the shell's own folders below are read-only.
  for (const fs::path* writable : {&request.folder, &request.scratch}) {
    auto grant = terminal_folder_grant(request.home, *writable, true);
    if (!grant) return std::unexpected(grant.error());
    launch.grants.push_back(std::move(*grant));
  }
  // The launcher needs no grant: it is bound at a fixed path inside.
  const fs::path program_path = program_in_view(request.program);
  // The folders come from the same resolved path that becomes launch.program, so the grant covers
  // the place the program is started from.
  auto folders = binary_read_folders(program_path, request.home);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& folder : *folders) {
    // A shell lying directly in the home makes the home its read folder, and the launch then fails
    // here.
    auto grant = terminal_folder_grant(request.home, folder, false);
    if (!grant) return std::unexpected(grant.error());
    launch.grants.push_back(std::move(*grant));
  }
  // Only the mode and the folder enter the name, so repeated launches of one mode on one folder
  // share it, whatever the command or scratch folder.
  launch.container = sandbox_container_name(std::vector<std::string>{
      std::string(shell_mode_text(request.mode)), request.folder.native()});
  auto program = process::launch_text(program_path);
  if (!program) return std::unexpected(program.error());
  launch.program = std::move(*program);
  if (request.command) {
    // The command stays one argument, so the shell does the splitting and quoting. Without a
    // command args stays empty in either mode.
    auto command = process::launch_text(std::string_view(*request.command));
    if (!command) return std::unexpected(command.error());
    launch.args = {"-c", std::move(*command)};
  }
  launch.raw = std::nullopt;
  launch.console = request.mode == ShellMode::Terminal;
  launch.network = request.mode == ShellMode::Terminal;
  return launch;
}

std::string sandbox_container_name(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps the parts {"ab", "c"} and {"a", "bc"} from giving the same joined text.
    if (i > 0) joined.push_back('\n');
    joined += lower_unicode(parts[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kContainerPrefix);
  // Uses the first 16 of the digest's 32 bytes, two digits each: a byte 0xAF adds "af".
  for (int i = 0; i < 16; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 15]);
  }
  return name;
}

std::string sandbox_container_name(const std::vector<fs::path>& parts) {
  std::vector<std::string> texts;
  for (const auto& p : parts) texts.push_back(p.native());
  return sandbox_container_name(texts);
}

fs::path default_shell_program() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && is_executable_file(shell)) return shell;
  // The account record belongs to the C library and a later lookup may overwrite it; the returned
  // path holds its own copy of the text.
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_shell != nullptr &&
                                                      is_executable_file(account->pw_shell)) {
    return account->pw_shell;
  }
  return "/bin/sh";
}

Result<std::string> seatbelt_path_literal(const fs::path& path) {
  const std::string& text = path.native();
  if (!utf8::is_valid(text)) return fail(EngineErrorKind::Sandbox, "a sandbox path is not UTF-8");
  // Quotes and backslashes are refused rather than escaped, so the text between the added quotes
  // is exactly the path.
  if (!path.is_absolute() || has_control(text) || text.find_first_of("\"\\") != std::string::npos) {
    return fail(EngineErrorKind::Sandbox, "a sandbox path cannot be expressed safely");
  }
  return "\"" + text + "\"";
}

// The last rule is left open: the user of this text must append the allowed service names and the
// closing bracket.
std::string_view exec_seatbelt_profile_head() noexcept {
  return "(version 1)\n"
         "(allow default)\n"
         "(deny network*)\n"
         "(deny signal)\n"
         "(allow signal (target same-sandbox))\n"
         "(deny mach-lookup)\n"
         "(allow mach-lookup\n";
}

std::vector<fs::path> seatbelt_path_ancestors(const std::array<fs::path, 4>& bases, const std::array<fs::path, 2>& roots) {
  std::vector<fs::path> out;
  // Compares by components and keeps the first occurrence, so the result stays in the order of
  // discovery.
  auto add = [&out](const fs::path& p) {
    const auto parts = path_components(p.native());
    for (const auto& existing : out) {
      if (path_components(existing.native()) == parts) return;
    }
    out.push_back(p);
  };
  for (const auto& base : bases) {
    for (const auto& root : roots) {
      const auto b = path_components(base.native());
      const auto r = path_components(root.native());
      if (r.size() <= b.size() || !path_starts_with(root, base)) continue;
      add(base);
      fs::path step = base;
      // Stops one short of the root itself. Base /a with root /a/b/c/d gives /a, /a/b and /a/b/c.
      // A root equal to its base, or outside it, adds nothing.
      for (std::size_t i = b.size(); i + 1 < r.size(); ++i) {
        step /= std::string(r[i]);
        add(step);
      }
    }
  }
  return out;
}

bool exec_keeps_variable(std::string_view name) {
  // A name that is not UTF-8 cannot be one of the dropped names, so it is kept.
  if (!utf8::is_valid(name)) return true;
  for (std::string_view dropped : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "CODEX_HOME", "CLAUDE_CONFIG_DIR"}) {
    // Letter case is ignored, so "https_proxy" is dropped as well as "HTTPS_PROXY".
    if (ascii_iequal(name, dropped)) return false;
  }
  return true;
}

bool env_name_eq(std::string_view a, std::string_view b) {
  // "Path" equals "PATH", but as soon as one name is not valid UTF-8 the bytes must match exactly.
  if (utf8::is_valid(a) && utf8::is_valid(b)) return ascii_iequal(a, b);
  return a == b;
}

}  // namespace orv::host
