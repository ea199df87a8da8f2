/*
 * Runs git on an open folder inside a sandbox and hands back its standard output, cut at a
 * caller's limit. run_git first reads the repository's own configuration through read_config, and
 * scan_git_config either refuses it or lists the diff, merge and filter sections it defines.
 * git_switches turns that list into command-line overrides, so the scan has to come before the
 * launch is built. The launch is then encoded for the sandbox launcher, spawned, put in a job and
 * read until end of output or a deadline. Nothing is kept between calls.
 */
#include "local-providers/workspace/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unicode/utf8.h>

#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/job.hpp"
#include "local-providers/process/records.hpp"
#include "local-providers/process/sandbox_main.hpp"
#include "local-providers/process/scratch.hpp"
#include "local-providers/process/spawn.hpp"
#include "local-providers/workspace/paths.hpp"

namespace orv::workspace {
namespace fs = std::filesystem;
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// U8_NEXT advances i past one sequence and sets c negative when it is ill-formed. Its index is 32
// bits wide, so the input must be capped beforehand, as read_config does.
bool valid_utf8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// The headers of one line; false when the scan must fail.
bool scan_line(std::string_view line, std::vector<DriverSection>& found) {
  // Tested on each line, not just the first: the scanned text is two files joined, so a byte order
  // mark can stand in the middle and would otherwise hide the bracket after it.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  // One line may hold several headers. In `[core] [diff "X"] command = y` the first pass reads
  // "core" with no subsection, the second records {diff, X}, and the loop ends at "command".
  while (line.starts_with('[')) {
    line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end]) && line[end] != '"' && line[end] != '.' && line[end] != ']') ++end;
    std::string name;
    // Git ignores case in section names, so `[Include]` has to compare equal to "include" below.
    for (char c : line.substr(0, end)) name.push_back(ascii_lower(c));
    line.remove_prefix(end);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::string sub;
    if (line.starts_with('.')) {
      // The dotted form is case-insensitive and is lower-cased whole. For ".Foo]" close is 4, the
      // three characters after the dot give "foo", and "]" is left for the search below.
      const std::size_t close = line.find(']');
      for (char c : line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)) {
        sub.push_back(ascii_lower(c));
      }
      line.remove_prefix(close == std::string_view::npos ? line.size() : close);
    } else if (line.starts_with('"')) {
      // The quoted form keeps its case, and a backslash makes the next character literal, so
      // `a\"b` yields `a"b`. A "]" inside the quotes does not end the header, because the search
      // for it starts only at the closing quote.
      std::size_t i = 1;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') {
          if (i + 1 == line.size()) return true;  // a continued header: the line is ignored
          ++i;
        }
        sub.push_back(line[i]);
      }
      line.remove_prefix(i);
    }
    const std::size_t close = line.find(']');
    line.remove_prefix(close == std::string_view::npos ? line.size() : close + 1);
    // An include pulls in settings from another file, which this scan does not read, so the whole
    // configuration is refused.
    if (name == "include" || name == "includeif") return false;
    if ((name == "diff" || name == "merge" || name == "filter") && !sub.empty()) {
      // The explicit length 4 keeps the NUL in the set. These characters cannot be carried in a
      // "-c name=value" argument: git would split at an "=" inside the name, and a NUL would end
      // the argument.
      if (sub.find_first_of(std::string_view("=\0\n\r", 4)) != std::string::npos) return false;
      DriverSection pair{name, sub};
      bool known = false;
      // A section repeated in one file or in both is kept once and does not count twice towards
      // the limit.
      for (const auto& f : found) known = known || f == pair;
      if (!known) {
        // Refused rather than dropped, since a section left out of the list would get no override.
        if (found.size() >= kMaxDriverSections) return false;
        found.push_back(std::move(pair));
      }
    }
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  }
  return true;
}

// One configuration file of the ".git" folder appended to `text`; false when
// the run must be refused. A file that is not there is skipped.
bool read_config(const fs::path& file, std::string& text) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return true;
  // O_NOFOLLOW makes a link fail here, and O_NONBLOCK keeps the open from hanging on a named pipe.
  // The checks that follow use the descriptor, so they concern the very file that is read.
  process::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxGitConfigBytes) return false;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxGitConfigBytes) return false;  // grew after the check
  }
  if (!valid_utf8(bytes)) return false;
  text += bytes;
  // Without this newline, a first file lacking a final line end would run into the next one, and a
  // header there would no longer begin a line.
  text.push_back('\n');
  return true;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool under_system_folder(const fs::path& p) {
  for (const auto& system : process::system_read_folders()) {
    if (path_starts_with(p, system)) return true;
  }
  return false;
}

}  // namespace

// An empty list means there is nothing to override; nullopt means git must not be run on this
// configuration.
std::optional<std::vector<DriverSection>> scan_git_config(std::string_view text) {
  std::vector<DriverSection> found;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!scan_line(line, found)) return std::nullopt;
  }
  return found;
}

// Settings given with "-c" take precedence over the repository's files. Each one adds two
// arguments, so {filter, x} adds eight: clean, smudge and process emptied, and required set to
// false so that git does not fail over the emptied filter.
std::vector<std::string> git_switches(const std::vector<DriverSection>& drivers) {
  std::vector<std::string> out = {"-c", "core.attributesFile=/dev/null", "-c", "submodule.recurse=false",
                                  "-c", "core.fsmonitor=false",          "-c", "core.untrackedCache=false",
                                  "-c", "core.hooksPath=/dev/null",      "-c", "core.quotePath=false",
                                  "-c", "diff.external="};
  for (const auto& d : drivers) {
    std::vector<std::string_view> keys;
    if (d.section == "filter") keys = {"clean=", "smudge=", "process=", "required=false"};
    if (d.section == "diff") keys = {"command=", "textconv=", "cachetextconv=false"};
    if (d.section == "merge") keys = {"driver="};
    for (auto key : keys) {
      out.emplace_back("-c");
      out.push_back(d.section + "." + d.subsection + "." + std::string(key));
    }
  }
  return out;
}

// nullopt covers a refused repository, a failed launch and a missed deadline. A git that ran and
// exited with an error still gives a result, with success false.
std::optional<GitOutput> run_git(const OpenFolder& folder, const std::vector<std::string>& arguments, std::size_t limit,
                                 const GitRunnerOptions& options) {
  const fs::path dot_git = folder.root / ".git";
  struct stat st {};
  // lstat, so a link named ".git" is refused, as is the plain file that git puts in linked work
  // trees and submodules.
  if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (::stat((dot_git / "commondir").c_str(), &st) == 0) return std::nullopt;  // a linked work tree
  std::string config;
  if (!read_config(dot_git / "config", config) || !read_config(dot_git / "config.worktree", config)) return std::nullopt;
  auto drivers = scan_git_config(config);
  if (!drivers) return std::nullopt;

  fs::path scratch_root = options.scratch_root;
  if (scratch_root.empty()) {
    auto temp = process::user_temp_folder();
    if (!temp) return std::nullopt;
    scratch_root = *temp / process::kWorkspacesScratchRoot;
  }
  auto scratch = process::create_scratch_dir(scratch_root);
  if (!scratch) return std::nullopt;
  // Only our own confinement runs git; unconfined it never runs.
  if (folder.sandbox.kind != host::SandboxKind::Kind::AppContainer || folder.sandbox.path.empty()) return std::nullopt;

  // The first candidate that resolves to a regular file wins, so the order of options.programs is
  // the order of preference.
  std::optional<GitProgram> git;
  for (const auto& candidate : options.programs) {
    auto canonical = canonical_path(candidate.program);
    if (canonical && regular_file(*canonical)) {
      git = GitProgram{*canonical, candidate.exec_path};
      break;
    }
  }
  if (!git) return std::nullopt;

  process::ContainerLaunch launch;
  launch.container = host::sandbox_container_name(std::vector<std::string>{"git", folder.root.native()});
  auto root_text = process::launch_text(folder.root);
  auto scratch_text = process::launch_text(scratch->path());
  auto program_text = process::launch_text(git->program);
  if (!root_text || !scratch_text || !program_text) return std::nullopt;
  // The open folder gets the same flag as the read grants below; only the scratch folder, which
  // serves as HOME and TMPDIR, gets true.
  launch.grants.push_back({*root_text, false});
  launch.grants.push_back({*scratch_text, true});
  // git outside the system folders (a /usr/local install) is granted read.
  for (const fs::path& needed : {git->program.parent_path(), git->exec_path}) {
    std::error_code ec;
    if (needed.empty() || under_system_folder(needed) || !fs::is_directory(needed, ec)) continue;
    auto text = process::launch_text(needed);
    if (!text) return std::nullopt;
    launch.grants.push_back({*text, false});
  }
  launch.program = *program_text;
  // The switches go ahead of the caller's arguments because git takes "-c" only before the
  // subcommand.
  launch.args = git_switches(*drivers);
  for (const auto& a : arguments) {
    auto text = process::launch_text(std::string_view(a));
    if (!text) return std::nullopt;
    launch.args.push_back(std::move(*text));
  }
  launch.console = false;
  launch.network = false;
  auto encoded = process::encode_container_launch(launch);
  if (!encoded) return std::nullopt;

  // As the ceiling directory this stops git's upward search, so a repository enclosing the folder
  // is not picked up instead.
  const fs::path parent = folder.root.has_parent_path() ? folder.root.parent_path() : folder.root;
  process::SpawnOptions spawn;
  spawn.program = folder.sandbox.path.native();
  spawn.args = {process::kLaunchSwitch, std::move(*encoded)};
  spawn.env = std::vector<std::pair<std::string, std::string>>{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", scratch->path().native()},
      {"TMPDIR", scratch->path().native()},
      {"LC_ALL", "C"},
      {"GIT_CEILING_DIRECTORIES", parent.native()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_ATTR_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_LITERAL_PATHSPECS", "1"},
      {"GIT_PAGER", "cat"},
  };
  spawn.working_folder = folder.root.native();
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Pipe;
  // With stderr discarded there is a single pipe to drain, and the child cannot stall on a second
  // one.
  spawn.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(std::move(spawn));
  if (!child) return std::nullopt;
  // The job ends the launcher and with it every process of the namespace.
  auto job = process::confine_in_job(*child);
  if (!job) return std::nullopt;

  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + options.bound;
  std::string kept;
  bool over = false;
  bool ended = false;
  const int out = child->stdout_pipe.get();
  char buffer[65536];
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out, POLLIN, 0};
    // Waits at most a second per turn, which also keeps the value within int. With a bound of 2500
    // ms and a silent child, the waits are about 1000, 1000 and 500 ms before the loop gives up.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    // End of output only means the pipe's write ends are closed; the exit status is still
    // collected below.
    if (n == 0) {
      ended = true;
      break;
    }
    // Keep at most limit + 1 bytes; read on and drop the rest.
    const std::size_t room = limit + 1 > kept.size() ? limit + 1 - kept.size() : 0;
    // With limit 10, 8 bytes kept and 6 read, room is 3: kept grows to 11 and over is set. Exactly
    // 10 bytes in total leave it unset. Reading on keeps git from blocking on a full pipe, so its
    // exit status stays meaningful.
    kept.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    over = over || kept.size() > limit;
  }
  std::optional<process::ExitStatus> status;
  if (ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  // Reached on a read error, a missed deadline or a failed wait. The processes are ended before
  // the blocking wait, which could otherwise last as long as git does, and any partial output is
  // dropped.
  if (!status) {
    job->close();
    child->kill();
    child->wait();
    return std::nullopt;
  }
  GitOutput result;
  result.truncated = over;
  if (over) kept.resize(limit);
  result.stdout_bytes = std::move(kept);
  // A child ended by a signal has no exit code to trust, so a normal exit is required as well as
  // code 0.
  result.success = status->exited && status->code == 0;
  return result;
}

}  // namespace orv::workspace
