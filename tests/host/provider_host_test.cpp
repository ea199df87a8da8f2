// Program lookup, the provider environment and its folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "local-providers/host/provider_host.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/process/container.hpp"
#include "tests/process/helpers.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;

// Checks what is decided before a provider starts: where its program is found, which variables and
// folders it gets, and whether the machine can confine it. The fixture builds a fresh home and a
// ProviderHost, which a test adjusts and passes to the function under test; the other tests use
// plain values or probe the machine itself. Looking up a variable here compares the exact spelling
// and gives nullopt for an absent one, so absence is told apart from an empty value.
std::optional<std::string> value_of(const EnvPairs& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(SearchPath, AbsoluteFoldersThenTheHomeAdditions) {
  // "Path" is ignored, as the name is matched exactly. From PATH the empty and the relative entry
  // and the second /usr/bin are dropped. The additions follow, without .cargo/bin, which is
  // already in the list and keeps its earlier place.
  const EnvPairs env{{"Path", "/wrong"}, {"PATH", "/usr/bin::relative:/home/u/.cargo/bin:/usr/bin:/bin"}};
  EXPECT_EQ(prepare_search_path(env, "/home/u"),
            "/usr/bin:/home/u/.cargo/bin:/bin:/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.bun/bin:"
            "/home/u/.volta/bin:/usr/local/bin");
  // Without a PATH only the additions remain, and .cargo/bin now stands in its own place between
  // .bun and .volta.
  EXPECT_EQ(prepare_search_path({}, "/home/u"),
            "/home/u/.local/bin:/home/u/.npm-global/bin:/home/u/.bun/bin:/home/u/.cargo/bin:/home/u/.volta/bin:"
            "/usr/local/bin");
}

TEST(Variables, FilterTable) {
  struct Case {
    const char* name;
    bool passable;
    bool secret;
  };
  const Case cases[] = {
      {"PATH", true, false},          {"path", true, false},          {"HOME", true, false},
      {"https_proxy", true, false},   {"NO_PROXY", true, false},      {"CODEX_HOME", true, false},
      {"OPENAI_API_KEY", false, true}, {"ORVESTA_X", false, true},     {"GITHUB_TOKEN", false, true},
      {"aws_region", false, true},    {"MY_PASSWORD", false, true},   {"x_secret_key", false, true},
      {"BROWSER", false, true},       {"DISPLAY", false, false},      {"LD_PRELOAD", false, false},
      {"\xff", false, false},
  };
  // The two answers are not opposites: DISPLAY, LD_PRELOAD and the lone byte 0xff are neither
  // passable nor secret. Case does not matter, as "path" and "aws_region" show.
  for (const auto& c : cases) {
    EXPECT_EQ(is_passable_variable(c.name), c.passable) << c.name;
    EXPECT_EQ(is_secret_variable(c.name), c.secret) << c.name;
  }
}

class ProviderHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = process::test::fresh_folder("host");
    home_ = base_ / "home";
    // Only .codex is created among the providers' home folders. The tests below therefore expect a
    // canonical path for it and the plain joined path for the folders that do not exist.
    fs::create_directories(home_ / ".codex");
    fs::create_directories(base_ / "bin1");
    fs::create_directories(base_ / "bin2");
    host_.home = home_;
    host_.data_folder = base_ / "data";
    host_.scratch_root = base_ / "scratch";
    host_.sandbox = SandboxKind::app_container(process::test::kExe);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void program(const fs::path& p, mode_t mode = 0755) { process::test::write_file(p, "#!/bin/sh\n", mode); }

  fs::path base_, home_;
  ProviderHost host_;
};

TEST_F(ProviderHostTest, FindProgram) {
  program(base_ / "bin1" / "agent", 0644);  // not executable: skipped
  program(base_ / "bin2" / "agent");
  program(base_ / "bin1" / "other");
  fs::create_directories(base_ / "bin1" / "folder");
  // The order of the folders decides: "agent" also lies in bin1, but without the execute bit, so
  // the search goes on to bin2. The relative entry comes first and must not contribute a match.
  host_.search_path = "relative:" + (base_ / "bin1").string() + ":" + (base_ / "bin2").string();
  ProviderProgramEntry e;
  e.title = "Agent";
  struct Case {
    std::optional<std::string> command;
    std::optional<fs::path> found;
  };
  // A bare name is searched for, while an absolute path is taken as it is but must still be
  // executable. A folder is no program although its execute bits are set, and a relative path with
  // a slash is not resolved at all.
  const std::vector<Case> cases{
      {"agent", base_ / "bin2" / "agent"},
      {"other", base_ / "bin1" / "other"},
      {"folder", std::nullopt},
      {(base_ / "bin2" / "agent").string(), base_ / "bin2" / "agent"},
      {(base_ / "bin1" / "agent").string(), std::nullopt},
      {"bin2/agent", std::nullopt},
      {"absent", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    e.command = c.command;
    EXPECT_EQ(find_program(host_, e), c.found) << c.command.value_or("(none)");
  }
  e.command = "absent";
  auto missing = resolve_provider_program(host_, e);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, EngineErrorKind::Unavailable);
  // The message uses the entry's title and not its command, which is "absent" here.
  EXPECT_EQ(missing.error().message, "Agent is not installed");
}

TEST_F(ProviderHostTest, EnvironmentOrderFiltersAndReplacements) {
  host_.search_path = "/usr/bin:/bin";
  // Only HOME and LANG survive from this list. "path" gives way to the host's search path, the
  // three secrets and DISPLAY are filtered out, and the old http_proxy is replaced by the
  // configured proxy.
  host_.inherited_env = {{"path", "/inherited"}, {"HOME", home_.string()}, {"OPENAI_API_KEY", "sk"},
                         {"ORVESTA_X", "1"},     {"GITHUB_TOKEN", "t"},    {"http_proxy", "http://old:1"},
                         {"LANG", "C.UTF-8"},    {"DISPLAY", ":0"}};
  host_.proxy = [] { return Result<std::optional<std::string>>(std::optional<std::string>("http://proxy:8080")); };
  ProviderProgramEntry e{"codex", "Codex", {".codex"}, "codex", std::nullopt, false, "CODEX_HOME"};
  auto spec = provider_environment(host_, e, "/usr/bin/codex", {"app-server"}, "/tmp/s", {{"TMP", "/caller"}});
  ASSERT_TRUE(spec);
  // The vectors are compared in order as well as in content. TMP appears once, with the caller's
  // value and in the caller's place after the upper-case proxy names, while TMPDIR and TEMP keep
  // the scratch folder. The lower-case proxy names come last.
  const EnvPairs expected{{"HOME", home_.string()},
                          {"LANG", "C.UTF-8"},
                          {"TMPDIR", "/tmp/s"},
                          {"TEMP", "/tmp/s"},
                          {"NO_COLOR", "1"},
                          {"PATH", "/usr/bin:/bin"},
                          {"HTTPS_PROXY", "http://proxy:8080"},
                          {"HTTP_PROXY", "http://proxy:8080"},
                          {"ALL_PROXY", "http://proxy:8080"},
                          {"NO_PROXY", "localhost,127.0.0.1,::1"},
                          {"TMP", "/caller"},
                          {"https_proxy", "http://proxy:8080"},
                          {"http_proxy", "http://proxy:8080"},
                          {"all_proxy", "http://proxy:8080"},
                          {"no_proxy", "localhost,127.0.0.1,::1"}};
  EXPECT_EQ(spec->env, expected);
  EXPECT_EQ(spec->working_folder, "/tmp/s");
  EXPECT_EQ(spec->scratch, "/tmp/s");
  EXPECT_EQ(spec->needed_folders, (std::vector<fs::path>{fs::canonical(home_ / ".codex")}));

  // Without a proxy the inherited proxy variables pass as they were.
  host_.proxy = [] { return Result<std::optional<std::string>>(std::nullopt); };
  spec = provider_environment(host_, e, "/usr/bin/codex", {}, "/tmp/s");
  ASSERT_TRUE(spec);
  EXPECT_EQ(value_of(spec->env, "http_proxy"), "http://old:1");
  EXPECT_EQ(value_of(spec->env, "HTTPS_PROXY"), std::nullopt);

  // The proxy setting's error ends it.
  host_.proxy = [] { return Result<std::optional<std::string>>(fail(EngineErrorKind::Unavailable, "the saved proxy setting is invalid")); };
  EXPECT_EQ(provider_environment(host_, e, "/usr/bin/codex", {}, "/tmp/s").error().message,
            "the saved proxy setting is invalid");
}

TEST_F(ProviderHostTest, HomeVariableAndOverride) {
  // The inherited name is in lower case and still adds its folder to the needed ones. The later
  // lookup asks for the exact name CODEX_HOME, which the environment does not contain.
  host_.inherited_env = {{"codex_home", (base_ / "custom-codex").string()}};
  ProviderProgramEntry e{"codex", "Codex", {".codex"}, "codex", std::nullopt, false, "CODEX_HOME"};
  auto spec = provider_environment(host_, e, "/usr/bin/codex", {}, "/tmp/s");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->needed_folders,
            (std::vector<fs::path>{fs::canonical(home_ / ".codex"), base_ / "custom-codex"}));
  EXPECT_EQ(value_of(spec->env, "CODEX_HOME"), std::nullopt);
  // The override wins over the inherited variable: it is passed on as CODEX_HOME and becomes the
  // last needed folder.
  e.home_override = base_ / "profiles" / "work";
  spec = provider_environment(host_, e, "/usr/bin/codex", {}, "/tmp/s");
  ASSERT_TRUE(spec);
  EXPECT_EQ(value_of(spec->env, "CODEX_HOME"), (base_ / "profiles" / "work").string());
  EXPECT_EQ(spec->needed_folders.back(), base_ / "profiles" / "work");
}

TEST_F(ProviderHostTest, DeniedFolders) {
  const std::vector<ProviderProgramEntry> catalogue{
      {"codex", "Codex", {".codex"}, "codex", std::nullopt, false, "CODEX_HOME"},
      {"claude", "Claude", {".claude", ".shared"}, "claude", std::nullopt, false, std::nullopt},
      {"kimi", "Kimi", {".kimi", ".shared"}, "kimi", std::nullopt, false, std::nullopt},
      {"agy", "Antigravity", {}, "agy", std::nullopt, true, std::nullopt},
  };
  // The denied folders are worked out from the whole catalogue, not only from the entry that
  // starts. For "claude" this denies .codex and .kimi, but not .shared, which "kimi" lists too and
  // "claude" needs itself.
  host_.catalogue = [catalogue] { return catalogue; };
  auto spec = provider_environment(host_, catalogue[1], "/usr/bin/claude", {}, "/tmp/s");
  ASSERT_TRUE(spec);
  // Another entry's home is denied unless this entry shares it; the data
  // folder is denied to everyone but Antigravity, whose home lies in it.
  EXPECT_EQ(spec->denied_folders, (std::vector<fs::path>{base_ / "data", base_ / "data" / "agy-home",
                                                         fs::canonical(home_ / ".codex"), home_ / ".kimi"}));
  auto agy = provider_environment(host_, catalogue[3], "/usr/bin/agy", {}, "/tmp/s");
  ASSERT_TRUE(agy);
  EXPECT_EQ(agy->needed_folders, (std::vector<fs::path>{base_ / "data" / "agy-home"}));
  // The data folder contains agy-home, so denying it would also take away the one folder that this
  // entry needs.
  EXPECT_EQ(std::count(agy->denied_folders.begin(), agy->denied_folders.end(), base_ / "data"), 0);
}

TEST_F(ProviderHostTest, FolderGrantRules) {
  std::vector<fs::path> denied{home_ / ".ssh", home_ / "Documents"};
  for (const auto& rel : sandbox_denied_home_paths()) denied.push_back(home_ / rel);
  struct Case {
    fs::path folder;
    bool ok;
  };
  // A grant is refused when the folder lies inside a denied one and also when it contains one, as
  // "/", the home and its parent do. Dots are resolved before the comparison, so a/../.ssh counts
  // as .ssh, and a relative path is refused outright. The name agy-home is an exception only below
  // the application's settings folder, which is why .ssh/agy-home stays refused.
  const std::vector<Case> cases{
      {home_ / ".codex", true},
      {"/opt/tools", true},
      {"/", false},
      {home_, false},
      {home_.parent_path(), false},
      {home_ / ".ssh", false},
      {home_ / ".ssh" / "inner", false},
      {home_ / "Documents" / "x", false},
      {home_ / "a" / ".." / ".ssh", false},
      {"relative", false},
      {home_ / ".SSH", true},  // names are compared exactly: another folder
      // the application's settings stay denied, Antigravity's home inside them not
      {home_ / ".config/ai.orvesta.desktop/agy-home", true},
      {home_ / ".config/ai.orvesta.desktop/agy-home/sessions", true},
      {home_ / ".config/ai.orvesta.desktop", false},
      {home_ / ".config/ai.orvesta.desktop/other", false},
      {home_ / ".ssh/agy-home", false},
      // where a program would make itself start again outside the sandbox
      {home_ / ".config/systemd/user", false},
      {home_ / ".local/share/systemd", false},
      {home_ / ".config/environment.d", false},
  };
  for (const auto& c : cases) {
    // All refusals carry the same message, so it does not tell which rule applied.
    auto g = provider_folder_grant(home_, denied, c.folder, true);
    EXPECT_EQ(g.has_value(), c.ok) << c.folder;
    if (!g) {
      EXPECT_EQ(g.error().message, "a folder the provider needs cannot be confined safely");
    }
  }
}

// The set-up's probe: the kind, and whether a launch with network can be
// isolated for this user (the launcher's own refusal when not).
TEST(SandboxKindProbe, TheSetUpProbeReportsTheNetwork) {
  const SandboxProbe probe = probe_sandbox(process::test::kExe);
  EXPECT_EQ(probe.kind, SandboxKind::app_container(process::test::kExe));
  const process::test::NetworkCheck network = process::test::user_network({});
  // The helper finds out separately whether this user can have an isolated network, and the probe
  // must agree in both directions: a refusal where there is none, and no refusal where there is
  // one.
  EXPECT_EQ(probe.network_refusal.has_value(), !network.available);
  if (probe.network_refusal) {
    EXPECT_TRUE(probe.network_refusal->starts_with(process::kNetworkRefusal)) << *probe.network_refusal;
  }
  ProbeOptions no_bwrap;
  no_bwrap.bwrap = "/nonexistent/bwrap";
  // With bwrap missing, this probe answers "unavailable" and keeps the executable's path, whereas
  // probe_sandbox_kind answers none() for the same options further down.
  EXPECT_EQ(probe_sandbox(process::test::kExe, no_bwrap).kind, SandboxKind::unavailable(process::test::kExe));
}

// A machine that cannot confine refuses every confined start; one whose
// network cannot be isolated refuses the provider starts (which have network).
TEST(SandboxKindProbe, RefusalsWithoutConfinement) {
  ProviderHost host;
  host.home = "/home/u";
  ProviderLaunchSpec spec;
  spec.program = "/bin/true";
  spec.home = "/home/u";
  spec.scratch = "/tmp/orvesta-desktop-0/orvesta-desktop-turns/orvesta-turn-abcdef";
  spec.working_folder = "/";
  host.sandbox = SandboxKind::unavailable(process::test::kExe);
  // The specification is complete apart from the sandbox, so the error comes from the host's kind
  // and not from a missing field.
  auto refused = spawn_provider(spec, host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineErrorKind::Sandbox);
  EXPECT_EQ(refused.error().message, "the sandbox is not available on this machine");
  // The kind is set back to a working one first, so that the second refusal can only come from
  // network_refusal, whose text is passed on unchanged.
  host.sandbox = SandboxKind::app_container(process::test::kExe);
  host.network_refusal = std::string(process::kNetworkRefusal) + "pasta (passt) is not installed";
  auto without_network = spawn_provider(spec, host);
  ASSERT_FALSE(without_network);
  EXPECT_EQ(without_network.error().message, *host.network_refusal);
}

TEST(SandboxKindProbe, ThisMachineConfines) {
  EXPECT_EQ(probe_sandbox_kind(process::test::kExe), SandboxKind::app_container(process::test::kExe));
  // An executable that does not exist gives none() even where bwrap works, because the confined
  // start runs through that executable.
  EXPECT_EQ(probe_sandbox_kind("/nonexistent/orvesta-desktop"), SandboxKind::none());
  ProbeOptions no_bwrap;
  no_bwrap.bwrap = "/nonexistent/bwrap";
  EXPECT_EQ(probe_sandbox_kind(process::test::kExe, no_bwrap), SandboxKind::none());
  auto own = own_exe_sandbox();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, SandboxKind::Kind::AppContainer);
  // A launch sets its own working folder, from which a relative path would lead to another place.
  EXPECT_TRUE(own->path.is_absolute());
}

}  // namespace
}  // namespace orv::host
