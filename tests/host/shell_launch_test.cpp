// Shell launches and the shared sandbox functions.
#include <gtest/gtest.h>

#include <filesystem>

#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/scratch.hpp"
#include "tests/process/helpers.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;

// Pins exact names, so a change in how the list is hashed shows up here. A different name would
// mean a different container for the same folder.
TEST(ContainerName, KnownDigestsAndLetterCase) {
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"terminal", "/home/u/project"}),
            "ai.orvesta.desktop.sandbox.04ee2c189f15b45dc1b9cdf4d3bd0aa2");
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"Terminal", "/HOME/U/Project"}),
            "ai.orvesta.desktop.sandbox.04ee2c189f15b45dc1b9cdf4d3bd0aa2");
  // Same folder as above with another first item: the purpose is part of the name, so an agent and
  // a terminal do not share a container.
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"agent", "/home/u/project"}),
            "ai.orvesta.desktop.sandbox.3c400f8ff7d6405af23558665663b5a5");
  EXPECT_EQ(sandbox_container_name(std::vector<fs::path>{"/home/u/.codex"}),
            "ai.orvesta.desktop.sandbox.9ba275091964248dddf2e7056de0575b");
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{}), "ai.orvesta.desktop.sandbox.e3b0c44298fc1c149afbf4c8996fb924");
  // Unicode lower-casing, and ill-formed bytes as the replacement character.
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"/Проект"}),
            sandbox_container_name(std::vector<std::string>{"/проект"}));
  // The byte 0xFF is replaced by U+FFFD before hashing, so both spellings give one name.
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"/a\xff"}),
            sandbox_container_name(std::vector<std::string>{"/a\xef\xbf\xbd"}));
  // The length does not depend on the input: a prefix of 27 characters and 32 hex digits make 59.
  EXPECT_EQ(sandbox_container_name(std::vector<std::string>{"x"}).size(), 59u);
}

// Lays out a home beside an outside folder under one base, so that the tests have paths in the
// home, next to it and above it.
class ShellLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = process::test::fresh_folder("shell");
    home_ = base_ / "home";
    // These folders really exist, so when the table refuses one of them the reason is a rule and
    // not a missing folder. The last name holds a tab character.
    for (const char* d : {"home/project/sub", "home/.ssh/keys", "home/BIN/tools", "home/AppData/x", "home/Library/y",
                          "home/.local/share/orvesta", "outside/work", "outside/real", "home/tab\there"}) {
      fs::create_directories(base_ / d);
    }
    // The link leads from the home to an existing folder outside it.
    fs::create_directory_symlink(base_ / "outside/real", home_ / "linked");
    process::test::write_file(home_ / ".ssh/keys/id", "private");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_, home_;
};

// Runs each path through the check with the same home and refused set, and expects one kind and
// one message for every refusal, so callers cannot tell from the error which rule applied.
TEST_F(ShellLaunch, SandboxFolderTable) {
  struct Case {
    fs::path folder;
    bool ok;
  };
  const RefusedFolders refused = linux_refused_folders();
  // The spelling counts as well as the place: project/../project names an accepted folder and is
  // still refused, as are relative paths.
  const std::vector<Case> cases{
      {home_ / "project", true},
      {home_ / "project/sub", true},
      {base_ / "outside/work", true},  // outside the home
      {"/", false},
      {home_, false},
      {base_, false},  // an ancestor of the home
      {home_ / ".ssh/keys", false},
      {home_ / "BIN/tools", false},
      {home_ / "AppData/x", false},
      {home_ / "Library/y", false},
      {home_ / ".local/share/orvesta", false},
      {home_ / "linked", false},  // a link on the way, though its target would do
      {home_ / "tab\there", false},
      {home_ / "project/../project", false},
      {"relative/folder", false},
      {home_ / "absent", false},
      {"/tmp", false},
      {"/proc/self", false},
      {"/sys/kernel", false},
      {"/dev/shm", false},
      {"/run", false},
      {process::user_temp_folder_path().parent_path(), false},  // holds the scratch roots
  };
  for (const auto& c : cases) {
    auto r = check_terminal_sandbox_folder(c.folder, home_, refused);
    EXPECT_EQ(r.has_value(), c.ok) << c.folder;
    if (!r) {
      EXPECT_EQ(r.error().kind, EngineErrorKind::Sandbox);
      EXPECT_EQ(r.error().message, "this folder cannot be the terminal's sandbox");
    }
  }
  // On success the result is the canonical path, which callers should use from then on in place of
  // the path they passed in.
  EXPECT_EQ(*check_terminal_sandbox_folder(home_ / "project/sub", home_, refused), fs::canonical(home_ / "project/sub"));
}

// Builds launches without starting them. One request is changed step by step, so each block starts
// from the fields the previous one left.
TEST_F(ShellLaunch, TerminalAndAgentLaunches) {
  ShellLaunchRequest r{home_ / "project", "/tmp/scratch/orvesta-turn-abcdef", home_, "/bin/bash",
                       home_ / ".local/opt/orvesta/orvesta-desktop", std::nullopt, ShellMode::Terminal};
  auto terminal = build_shell_launch(r);
  ASSERT_TRUE(terminal) << terminal.error().message;
  // The name is made from the mode and the folder, so opening a terminal on the same folder again
  // gives the same container.
  EXPECT_EQ(terminal->container, sandbox_container_name(std::vector<std::string>{"terminal", (home_ / "project").string()}));
  // The shell in the system folders needs no grant, nor the launcher (it is
  // bound at a fixed path inside).
  EXPECT_EQ(terminal->grants, (std::vector<process::Grant>{{(home_ / "project").string(), true},
                                                           {"/tmp/scratch/orvesta-turn-abcdef", true}}));
  EXPECT_EQ(terminal->program, "/bin/bash");
  EXPECT_TRUE(terminal->args.empty());
  EXPECT_EQ(terminal->raw, std::nullopt);
  EXPECT_TRUE(terminal->console);
  EXPECT_TRUE(terminal->network);

  // Agent mode gets neither console nor network, whereas the terminal has both.
  r.mode = ShellMode::Agent;
  r.program = "/bin/sh";
  r.command = "echo \"a b\" && ls";
  auto agent = build_shell_launch(r);
  ASSERT_TRUE(agent);
  // The command is passed whole as the one argument after -c; its quotes and && are left for the
  // shell to read.
  EXPECT_EQ(agent->args, (std::vector<std::string>{"-c", "echo \"a b\" && ls"}));
  EXPECT_EQ(agent->raw, std::nullopt);
  EXPECT_FALSE(agent->console);
  EXPECT_FALSE(agent->network);
  EXPECT_NE(agent->container, terminal->container);

  // A shell in the home is granted its folder read-only; one directly in the
  // home cannot be confined, nor one without a folder.
  r.program = home_ / ".local/bin/zsh";
  // This shell does not exist on disk; the grant is worked out from the path alone. It comes last,
  // after the folder and the scratch grants.
  auto own_shell = build_shell_launch(r);
  ASSERT_TRUE(own_shell) << own_shell.error().message;
  EXPECT_EQ(own_shell->grants.back(), (process::Grant{(home_ / ".local/bin").string(), false}));
  // The folder of this shell is the home itself, and granting that would expose everything in it.
  r.program = home_ / "zsh";
  auto refused = build_shell_launch(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the terminal's folder cannot be confined safely");
  // A bare name has an empty parent path, so there is nothing to grant, and this case has its own
  // message.
  r.program = "zsh";
  EXPECT_EQ(build_shell_launch(r).error().message, "a binary has no folder");
  r.program = "/bin/sh";
  // The builder refuses the home as the working folder by itself and does not rely on
  // check_terminal_sandbox_folder having run. The program was put back to /bin/sh first, since
  // home_ / "zsh" would give the same message.
  r.folder = home_;
  EXPECT_EQ(build_shell_launch(r).error().message, "the terminal's folder cannot be confined safely");
}

// Runs a built launch for real: the command may write in its folder but must not see the key file
// that SetUp wrote elsewhere in the home.
TEST_F(ShellLaunch, AnAgentCommandRunsConfinedInItsFolder) {
  auto scratch = process::create_scratch_dir(base_ / "scratch-root");
  ASSERT_TRUE(scratch);
  // The canonical path matters here because the output of pwd is compared with it below.
  const fs::path folder = *check_terminal_sandbox_folder(home_ / "project", home_);
  ShellLaunchRequest r{folder, scratch->path(), home_, "/bin/sh", process::test::kExe,
                       "pwd; echo made > made.txt; cat ../.ssh/keys/id 2>/dev/null || echo no-home", ShellMode::Agent};
  auto launch = build_shell_launch(r);
  ASSERT_TRUE(launch);
  process::test::RunOptions o;
  o.cwd = folder.string();
  const auto run = process::test::run_launch(*launch, o);
  EXPECT_EQ(run.code, 0) << run.err;
  // The key file exists, so "no-home" means that confinement hid it. The fallback echo also makes
  // the exit code 0.
  EXPECT_EQ(run.out, folder.string() + "\nno-home\n");
  // Checked from outside the sandbox: the write reached the real folder, not a private copy.
  EXPECT_TRUE(fs::exists(folder / "made.txt"));
}

TEST(SandboxHelpers, DefaultShellIsAnAbsoluteProgram) {
  const fs::path shell = default_shell_program();
  EXPECT_TRUE(shell.is_absolute());
  EXPECT_TRUE(fs::exists(shell));
}

// Paths are put between double quotes in the profile text. A quote or backslash could change where
// the literal ends, so such paths are refused rather than escaped; so are relative paths and
// control characters, including U+0085, the bytes C2 85.
TEST(SandboxHelpers, SeatbeltLiterals) {
  EXPECT_EQ(*seatbelt_path_literal("/Users/u/p q"), "\"/Users/u/p q\"");
  for (const char* bad : {"/a\"b", "/a\\b", "relative", "/a\tb", "/a\xc2\x85"}) {
    auto r = seatbelt_path_literal(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "a sandbox path cannot be expressed safely") << bad;
  }
  EXPECT_EQ(seatbelt_path_literal("/a\xff").error().message, "a sandbox path is not UTF-8");
  // The head ends inside an open (allow mach-lookup list, so whatever is appended must supply the
  // entries and the closing parenthesis.
  EXPECT_EQ(exec_seatbelt_profile_head().size(), 133u);
  EXPECT_TRUE(exec_seatbelt_profile_head().starts_with("(version 1)\n(allow default)\n(deny network*)\n"));
  EXPECT_TRUE(exec_seatbelt_profile_head().ends_with("(deny mach-lookup)\n(allow mach-lookup\n"));
}

// For each root the result runs from its base down to the root's parent. /Users/u/code/app gives
// /Users/u and /Users/u/code, but not the root itself.
TEST(SandboxHelpers, SeatbeltAncestors) {
  const std::array<fs::path, 4> bases{"/Users/u", "/private/tmp", "/private/var/tmp", "/private/var/folders"};
  EXPECT_EQ(seatbelt_path_ancestors(bases, {"/Users/u/code/app", "/private/var/folders/x/y/z"}),
            (std::vector<fs::path>{"/Users/u", "/Users/u/code", "/private/var/folders", "/private/var/folders/x",
                                   "/private/var/folders/x/y"}));
  // A root equal to a base, or outside every base, adds nothing; repeats are dropped.
  EXPECT_TRUE(seatbelt_path_ancestors(bases, {"/Users/u", "/opt/x"}).empty());
  // Both roots have the same single ancestor, and it is listed once.
  EXPECT_EQ(seatbelt_path_ancestors(bases, {"/Users/u/a", "/Users/u/b"}), (std::vector<fs::path>{"/Users/u"}));
}

// Proxy and configuration-folder variables are dropped in any letter case, but only on a match of
// the whole name: HTTPS_PROXYX stays.
TEST(SandboxHelpers, VariableNames) {
  struct Keep {
    const char* name;
    bool kept;
  };
  for (const Keep& k : {Keep{"https_proxy", false}, Keep{"HTTP_PROXY", false}, Keep{"All_Proxy", false},
                        Keep{"no_proxy", false}, Keep{"codex_home", false}, Keep{"CLAUDE_CONFIG_DIR", false},
                        Keep{"PATH", true}, Keep{"HTTPS_PROXYX", true}, Keep{"\xff", true}}) {
    EXPECT_EQ(exec_keeps_variable(k.name), k.kept) << k.name;
  }
  EXPECT_TRUE(env_name_eq("Path", "PATH"));
  EXPECT_FALSE(env_name_eq("PATH", "PATHS"));
  // Names that are not valid UTF-8 are equal only byte for byte: "a" and "A" before the byte 0xFF
  // count as different, though case is ignored in "Path".
  EXPECT_TRUE(env_name_eq("A\xff", "A\xff"));
  EXPECT_FALSE(env_name_eq("a\xff", "A\xff"));
  EXPECT_FALSE(env_name_eq("\xff", "x"));
}

}  // namespace
}  // namespace orv::host
