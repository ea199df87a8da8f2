/*
 * Finds a provider's program, prepares what it is launched with, and tests whether this machine
 * can confine it. provider_environment turns a catalogue entry into a launch spec: a filtered
 * environment, the folders the provider needs and the folders of the other providers, which are
 * denied. provider_folder_grant then checks one folder against such a denied list before a grant
 * for it exists. The probes answer by really starting the sandbox launcher, not by inspecting
 * settings. Inputs arrive through ProviderHost and the arguments; here only environment_snapshot
 * reads the process environment.
 */
#include "local-providers/host/provider_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "local-providers/core/utf8.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/container.hpp"
#include "local-providers/process/spawn.hpp"
#include "local-providers/workspace/paths.hpp"
#include "platform/sandbox/landlock.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace orv::host {
namespace fs = std::filesystem;
namespace {

// Compared with upper-cased names, so an entry added here or to the secret lists below must be in
// upper case to match at all.
constexpr std::string_view kPassable[] = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TERM", "HTTPS_PROXY",
    "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "CODEX_HOME",
    "CLAUDE_CONFIG_DIR", "SYSTEMROOT", "WINDIR", "APPDATA", "LOCALAPPDATA", "USERPROFILE", "PROGRAMDATA",
    "PROGRAMFILES", "PATHEXT", "COMSPEC", "HOMEDRIVE", "HOMEPATH", "USERNAME", "NUMBER_OF_PROCESSORS"};
constexpr std::string_view kSecretNames[] = {
    "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_CLOUD_LOCATION", "GOOGLE_CLOUD_QUOTA_PROJECT", "GOOGLE_GENAI_USE_VERTEXAI", "GCLOUD_PROJECT",
    "CLOUDSDK_CORE_PROJECT", "AGY_ACP_CCPA_PROJECT", "AGY_ACP_ENABLE_OAUTH", "GEMINI_HOME",
    "AGY_ACP_FORCE_FILE_STORAGE", "AGY_CLI_DISABLE_AUTO_UPDATE", "BROWSER", "PYTHONUNBUFFERED",
    "ELECTRON_RUN_AS_NODE", "CHROME_CRASHPAD_PIPE_NAME", "GITHUB_TOKEN"};
constexpr std::string_view kSecretPrefixes[] = {"AWS_", "ORVESTA_", "ANTHROPIC_", "OPENAI_"};
constexpr std::string_view kSecretSuffixes[] = {"_API_KEY", "_TOKEN", "_SECRET", "_SECRET_KEY", "_PASSWORD"};
// Keeps loopback traffic, such as that to a local model server, away from the proxy.
constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";
constexpr const char* kAppConfigFolder = ".config/ai.orvesta.desktop";
constexpr const char* kAntigravityHome = "agy-home";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The regular-file test is needed because folders usually carry the execute permission too. stat
// follows links, so a link to a program counts.
bool executable_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A path that cannot be resolved is kept as built, so a folder stays in the needed or denied list
// even when canonical_path gives nothing for it.
fs::path canonical_or_built(const fs::path& p) {
  auto c = canonical_path(p);
  return c ? *c : p;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return path_components(a.native()) == path_components(b.native());
}

// std::unique drops only neighbours, so the sort must come first.
void sort_unique(std::vector<fs::path>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end(), same_components), v.end());
}

}  // namespace

Result<SandboxKind> own_exe_sandbox() {
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", target, PATH_MAX);
  // readlink writes no terminating null, so the string is built from the returned length.
  if (n <= 0 || target[0] != '/') return fail(EngineErrorKind::Sandbox, "the app's own executable is unknown");
  return SandboxKind::app_container(std::string(target, static_cast<std::size_t>(n)));
}

namespace {

// A real launch of /bin/true: true when it ran; `said` gets what the launcher
// wrote on its error stream.
bool probe_launch(const fs::path& own_exe, const ProbeOptions& options, bool network, std::string* said) {
  // The cheap tests run before a process is started. A Landlock ABI below 1 means that the kernel
  // offers no Landlock.
  if (platform::landlock_abi() < 1) return false;
  if (::access(options.bwrap.c_str(), X_OK) != 0 || !own_exe.is_absolute()) return false;
  auto record = process::encode_container_launch({"ai.orvesta.desktop.sandbox.probe", {}, "/bin/true", {}, std::nullopt,
                                                  false, network});
  if (!record) return false;
  process::SpawnOptions spawn;
  spawn.program = own_exe;
  // The application starts itself again as the launcher, and the encoded record tells that second
  // process what to run.
  spawn.args = {"--orvesta-sandbox", *record};
  spawn.stdin_mode = process::Stdio::Null;
  spawn.stdout_mode = process::Stdio::Null;
  spawn.stderr_mode = said != nullptr ? process::Stdio::Pipe : process::Stdio::Null;
  spawn.working_folder = "/";
  auto child = process::spawn(std::move(spawn));
  if (!child) return false;
  // One deadline covers both reading the error stream and waiting for the exit, so the two
  // together share a single options.bound.
  const auto until = std::chrono::steady_clock::now() + options.bound;
  if (said != nullptr && child->stderr_pipe) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process::wait_readable(child->stderr_pipe.get(), left)) break;
      char buffer[512];
      const ssize_t got = ::read(child->stderr_pipe.get(), buffer, sizeof buffer);
      // The size is tested before appending, so starting from an empty string at most 4096 + 512 =
      // 4608 bytes are collected from a launcher that keeps writing.
      if (got <= 0 || said->size() > 4096) break;
      said->append(buffer, static_cast<std::size_t>(got));
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Reading may have used up the whole time; the remainder is then raised to zero so that no
  // negative wait is passed on.
  auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  // A launch that ends in another way, or not in time, counts as a failed probe.
  return status && status->exited && status->code == 0;
}

}  // namespace

// Tests the sandbox without network only, and answers none() on failure where probe_sandbox
// answers unavailable().
SandboxKind probe_sandbox_kind(const fs::path& own_exe, const ProbeOptions& options) {
  if (!probe_launch(own_exe, options, false, nullptr)) return SandboxKind::none();
  return SandboxKind::app_container(own_exe);
}

// Tries with network first and, if that fails, once more without it. The second try tells a
// machine with no working sandbox from one where only the network part fails; in the latter case
// the kind is still app_container and network_refusal holds the reason. Each try has its own
// options.bound, so the call can take about twice that time.
SandboxProbe probe_sandbox(const fs::path& own_exe, const ProbeOptions& options) {
  SandboxProbe probe;
  std::string said;
  if (probe_launch(own_exe, options, true, &said)) {
    probe.kind = SandboxKind::app_container(own_exe);
    return probe;
  }
  if (!probe_launch(own_exe, options, false, nullptr)) {
    probe.kind = SandboxKind::unavailable(own_exe);
    return probe;
  }
  probe.kind = SandboxKind::app_container(own_exe);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  const std::string prefix = process::kNetworkRefusal;
  // The last occurrence is taken, so whatever the launcher wrote before its final refusal is cut
  // off. Without such a message, or when the collected text is not valid UTF-8, a fixed reason is
  // used.
  const std::size_t at = said.rfind(prefix);
  probe.network_refusal = at != std::string::npos && utf8::is_valid(said) ? said.substr(at)
                                                                           : prefix + "its network namespace cannot be set up";
  return probe;
}

EnvPairs environment_snapshot() {
  EnvPairs pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // The search starts at the second character, so a leading "=" belongs to the name: "=X=1"
    // gives "=X" and "1". Only the first "=" found separates, so "A=b=c" gives "A" and "b=c".
    const std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return pairs;
}

// Builds a PATH value from the folders of the given PATH, then the usual per-user program folders,
// then /usr/local/bin. The first mention of a folder fixes its place, so the person's own order
// wins over the additions. The result is never empty, because /usr/local/bin is either added or
// already there.
std::string prepare_search_path(const EnvPairs& env, const fs::path& home) {
  std::vector<fs::path> folders;
  auto add = [&folders](const fs::path& p) {
    // Empty and relative elements would mean the current folder or one below it, and a folder with
    // ":" in its name cannot be written in a PATH at all.
    if (p.empty() || !p.is_absolute() || p.native().find(':') != std::string::npos) return;
    for (const auto& f : folders) {
      if (same_components(f, p)) return;
    }
    folders.push_back(p);
  };
  for (const auto& [name, value] : env) {
    if (name != "PATH") continue;
    std::size_t start = 0;
    // With "/a:/b" the rounds take 0 to 2 and 3 to 5; start then becomes 6, past the size of 5,
    // and the loop ends. The "<=" lets an empty last element through, which add() drops.
    while (start <= value.size()) {
      const std::size_t end = std::min(value.find(':', start), value.size());
      add(value.substr(start, end - start));
      start = end + 1;
    }
    // Only the first PATH entry counts, should the list hold several.
    break;
  }
  if (home.is_absolute()) {
    for (const char* rel : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", ".volta/bin"}) add(home / rel);
  }
  add("/usr/local/bin");
  std::string joined;
  for (const auto& f : folders) {
    if (!joined.empty()) joined.push_back(':');
    joined += f.native();
  }
  return joined;
}

// An absolute command is tested as it stands, and a bare name is looked up in host.search_path,
// where the first executable match wins. The path found is returned as built, with links
// unresolved.
std::optional<fs::path> find_program(const ProviderHost& host, const ProviderProgramEntry& entry) {
  if (!entry.command || entry.command->empty()) return std::nullopt;
  const fs::path command = *entry.command;
  if (command.is_absolute()) {
    if (executable_file(command)) return command;
    return std::nullopt;
  }
  // A relative path with a slash would depend on the current folder, and "." or ".." names no
  // program, so these are not searched for.
  if (entry.command->find('/') != std::string::npos || *entry.command == "." || *entry.command == "..") {
    return std::nullopt;
  }
  std::size_t start = 0;
  const std::string& path = host.search_path;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path folder = path.substr(start, end - start);
    if (folder.is_absolute() && executable_file(folder / command)) return folder / command;
    start = end + 1;
  }
  return std::nullopt;
}

Result<fs::path> resolve_provider_program(const ProviderHost& host, const ProviderProgramEntry& entry) {
  if (auto found = find_program(host, entry)) return *found;
  return fail(EngineErrorKind::Unavailable, entry.title + " is not installed");
}

// Matches without regard to ASCII case, by whole name, by beginning or by ending: "my_api_key" is
// secret through the ending "_API_KEY".
bool is_secret_variable(std::string_view name) {
  const std::string u = upper(name);
  for (auto n : kSecretNames) {
    if (u == n) return true;
  }
  for (auto p : kSecretPrefixes) {
    if (u.starts_with(p)) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (u.ends_with(s)) return true;
  }
  return false;
}

// Works as an allow list, so an unlisted variable stays out. No name in kPassable matches a secret
// rule at present; the second test matters when a name that does is added to the list.
bool is_passable_variable(std::string_view name) {
  if (!utf8::is_valid(name)) return false;
  const std::string u = upper(name);
  return std::find(std::begin(kPassable), std::end(kPassable), u) != std::end(kPassable) && !is_secret_variable(name);
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The paths are relative to the home folder.
const std::vector<std::string>& sandbox_denied_home_paths() {
  static const std::vector<std::string> paths{
      // shared with the other platforms
      ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".netrc", ".git-credentials", ".npmrc", ".pypirc", ".azure",
      ".password-store", ".config/gh", ".config/gcloud", ".config/glab-cli", ".mozilla",
      "Library/Application Support/Google/Chrome", "Library/Application Support/Chromium",
      "Library/Application Support/BraveSoftware", "Library/Application Support/Microsoft Edge",
      "Library/Application Support/Arc", "Library/Application Support/Vivaldi", "Library/Application Support/Yandex",
      "Library/Application Support/com.operasoftware.Opera", "Library/Application Support/Firefox", "Library/Safari",
      "Library/Cookies", "Library/Containers/com.apple.Safari", "Library/Mail", "Library/Messages", "Documents",
      "Desktop", "Downloads", "Pictures",
      // their Linux counterparts: this application's settings, the keyring,
      // browser profiles, mail, certificates and start-up entries
      ".config/ai.orvesta.desktop", ".local/share/keyrings", ".config/google-chrome", ".config/chromium",
      ".config/BraveSoftware", ".config/microsoft-edge", ".config/vivaldi", ".config/opera",
      ".config/yandex-browser", ".thunderbird", ".pki", ".config/autostart",
      // where a program would make itself start again outside the sandbox
      ".config/systemd", ".local/share/systemd", ".config/environment.d"};
  return paths;
}

// Gives the entry's homes plus at most one extra folder. The sources of the extra are tried as a
// chain: a set home_override hides the other two, even when it is relative and therefore dropped
// below. The paths are resolved last, so that the lists compared in provider_environment hold the
// same form of each folder.
std::vector<fs::path> provider_folders(const ProviderHost& host, const ProviderProgramEntry& entry) {
  std::vector<fs::path> folders;
  for (const auto& h : entry.homes) folders.push_back(host.home / h);
  std::optional<fs::path> extra;
  if (entry.home_override) {
    extra = *entry.home_override;
  } else if (entry.antigravity) {
    extra = host.data_folder / kAntigravityHome;
  } else if (entry.home_variable) {
    for (const auto& [name, value] : host.inherited_env) {
      if (env_name_eq(name, *entry.home_variable)) {
        extra = fs::path(value);
        break;
      }
    }
  }
  if (extra && extra->is_absolute()) folders.push_back(*extra);
  for (auto& f : folders) f = canonical_or_built(f);
  return folders;
}

Result<ProviderLaunchSpec> provider_environment(const ProviderHost& host, const ProviderProgramEntry& entry,
                                                const fs::path& program, std::vector<std::string> args,
                                                const fs::path& scratch, const EnvPairs& extra) {
  // These pairs replace inherited ones of the same name in the loop below. A later pair also
  // replaces an earlier one, so a PATH in extra, which is appended last, wins over
  // host.search_path.
  EnvPairs explicit_pairs{{"PATH", host.search_path}};
  std::optional<std::string> proxy;
  if (host.proxy) {
    auto setting = host.proxy();
    // A proxy setting that cannot be read stops the launch; the provider is not started without
    // the proxy.
    if (!setting) return std::unexpected(setting.error());
    proxy = std::move(*setting);
  }
  if (proxy) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) explicit_pairs.emplace_back(name, *proxy);
    explicit_pairs.emplace_back("NO_PROXY", kNoProxy);
  }
  if (entry.home_variable && entry.home_override) {
    explicit_pairs.emplace_back(*entry.home_variable, entry.home_override->native());
  }
  explicit_pairs.insert(explicit_pairs.end(), extra.begin(), extra.end());

  EnvPairs env;
  for (const auto& pair : host.inherited_env) {
    if (is_passable_variable(pair.first)) env.push_back(pair);
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch.native());
  env.emplace_back("NO_COLOR", "1");
  for (auto& pair : explicit_pairs) {
    // The old values go first, since the lambda still reads pair.first and the next line moves the
    // pair away.
    std::erase_if(env, [&pair](const auto& e) { return env_name_eq(e.first, pair.first); });
    env.push_back(std::move(pair));
  }
  // curl-based programs read only the lower-case proxy names.
  if (proxy) {
    for (const char* name : {"https_proxy", "http_proxy", "all_proxy"}) env.emplace_back(name, *proxy);
    env.emplace_back("no_proxy", kNoProxy);
  }

  ProviderLaunchSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.working_folder = scratch;
  spec.home = host.home;
  spec.scratch = scratch;
  spec.needed_folders = provider_folders(host, entry);

  const std::vector<ProviderProgramEntry> catalogue = host.catalogue ? host.catalogue() : std::vector<ProviderProgramEntry>{};
  std::vector<fs::path> own_homes;
  for (const auto& h : entry.homes) own_homes.push_back(host.home / h);
  std::vector<fs::path> denied;
  // Other providers' homes are denied here under their built names and further down under their
  // resolved ones, so a home that is a link is listed both ways. A home that this entry shares is
  // left out.
  for (const auto& other : catalogue) {
    if (other.id == entry.id) continue;
    for (const auto& h : other.homes) {
      const fs::path joined = host.home / h;
      if (std::none_of(own_homes.begin(), own_homes.end(), [&](const fs::path& o) { return same_components(o, joined); })) {
        denied.push_back(joined);
      }
    }
  }
  // The antigravity entry may have its home inside the data folder, so denying the whole folder
  // would take that home from it.
  if (!entry.antigravity) denied.push_back(canonical_or_built(host.data_folder));
  sort_unique(denied);
  for (const auto& other : catalogue) {
    if (other.id == entry.id) continue;
    for (auto& f : provider_folders(host, other)) denied.push_back(std::move(f));
  }
  // A folder that two entries share comes back through the other entry's provider_folders, and
  // this removes it again. Only equal paths are removed; a denied folder above or below a needed
  // one stays, and provider_folder_grant refuses that overlap.
  std::erase_if(denied, [&spec](const fs::path& d) {
    return std::any_of(spec.needed_folders.begin(), spec.needed_folders.end(),
                       [&d](const fs::path& n) { return same_components(n, d); });
  });
  sort_unique(denied);
  spec.denied_folders = std::move(denied);
  return spec;
}

// Turns a folder into a grant only when opening it exposes neither the home folder as a whole nor
// a denied folder. A path that is not plain and absolute, or has fewer than two components, is
// refused at once.
Result<process::Grant> provider_folder_grant(const fs::path& home, const std::vector<fs::path>& denied,
                                             const fs::path& folder, bool write) {
  auto refuse = [] { return fail(EngineErrorKind::Sandbox, "a folder the provider needs cannot be confined safely"); };
  if (!is_plain_absolute_path(folder) || path_components(folder.native()).size() < 2) return refuse();
  // Refuses a folder that contains the home: with the home /home/u, the folder /home is refused,
  // while /home/u/.codex goes on to the next tests.
  if (path_starts_with(home, folder)) return refuse();
  for (const auto& d : denied) {
    // A grant covers what lies below it, so a folder above a denied one would open that one as
    // well.
    if (path_starts_with(d, folder)) return refuse();
    // The application's settings stay denied, but Antigravity's home lives
    // inside them.
    const bool antigravity_home =
        same_components(d, home / kAppConfigFolder) && path_starts_with(folder, d / kAntigravityHome);
    // The exception lifts only the settings folder's own entry. Each denied folder is tested by
    // itself, so another entry that covers Antigravity's home still refuses it.
    if (path_starts_with(folder, d) && !antigravity_home) return refuse();
  }
  auto text = process::launch_text(folder);
  if (!text) return std::unexpected(text.error());
  return process::Grant{std::move(*text), write};
}

}  // namespace orv::host
