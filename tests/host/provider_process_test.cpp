// Provider processes started for real through the sandbox sub-command.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "local-providers/host/provider_process.hpp"
#include "local-providers/host/shell_launch.hpp"
#include "local-providers/process/scratch.hpp"
#include "tests/host/helpers.hpp"
#include "tests/process/helpers.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passing false asks for the absence of a process carrying the marker; the escape test passes true
// to the same helper to ask for its presence.
bool no_process_with(const std::string& marker) { return test::wait_for_process(marker, false); }

// Gives each test a fresh base folder with a home, a data folder path and a scratch root, and a
// host that points at them. The tools folder lies inside the home, so a script run from it needs a
// grant of its own, while the rest of the home stays out of reach.
class ProviderProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = process::test::fresh_folder("provider");
    home_ = base_ / "home";
    tools_ = home_ / "tools";
    fs::create_directories(tools_);
    // Sits in the home but outside any tool's own folder, so a confined script that can read it
    // shows that confinement failed.
    process::test::write_file(home_ / "private.txt", "private\n");
    host_.home = home_;
    host_.data_folder = base_ / "data";
    host_.scratch_root = base_ / "tmp" / "orvesta-desktop-turns";
    host_.search_path = "/usr/bin:/bin:" + tools_.string();
    // The test executable is its own sandbox launcher: provider_command starts it with the
    // sub-command and the encoded launch.
    host_.sandbox = SandboxKind::app_container(process::test::kExe);
    // A mix of what must be dropped (the key, the token, ORVESTA_X) and what must be replaced:
    // PATH gives way to search_path, and NO_PROXY to the local addresses once a proxy is set.
    host_.inherited_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home_.string()}, {"OPENAI_API_KEY", "sk-test"},
                           {"ORVESTA_X", "1"},        {"GITHUB_TOKEN", "ghp"},   {"NO_PROXY", "example.org"},
                           {"LANG", "C.UTF-8"}};
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Writes an executable script and an entry that finds it by bare name through search_path. The
  // ".tool-" folder is the one place in the home that the entry may write to; it becomes the
  // second grant of the launch.
  ProviderProgramEntry script(const std::string& name, const std::string& body) {
    process::test::write_file(tools_ / name, "#!/bin/sh\n" + body, 0755);
    return {name, "Tool " + name, {".tool-" + name}, name, std::nullopt, false, std::nullopt};
  }
  Result<ProviderRun> run(const ProviderProgramEntry& e, TimeLimit limit = {60, 0}, std::vector<std::string> args = {}) {
    return run_provider_command(host_, e, std::move(args), limit);
  }

  fs::path base_, home_, tools_;
  ProviderHost host_;
};

// Goes through the steps by hand instead of calling run(), because the child must stay at hand
// afterwards for its error tail to be compared.
TEST_F(ProviderProcess, ConfinedStartWithStreamsEnvironmentAndTail) {
  // With a proxy given, the program should see it under both the upper-case and the lower-case
  // variable name.
  host_.proxy = [] { return Result<std::optional<std::string>>(std::optional<std::string>("http://127.0.0.1:3128")); };
  // 50000 bytes of numbered lines on standard error, the environment on
  // standard output, a write into its own folder and a read outside.
  const auto entry = script("agent",
                            "env | sort\n"
                            "i=0; while [ $i -lt 5000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done\n"
                            "echo made > \"$HOME/.tool-agent/out\" && echo wrote-home-folder\n"
                            "cat \"$HOME/private.txt\" 2>/dev/null || echo no-private\n"
                            "pwd\n");
  auto scratch = process::create_scratch_dir(host_.scratch_root);
  ASSERT_TRUE(scratch);
  auto program = resolve_provider_program(host_, entry);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, tools_ / "agent");
  auto spec = provider_environment(host_, entry, *program, {}, scratch->path());
  ASSERT_TRUE(spec);
  auto child = spawn_provider(*spec, host_);
  ASSERT_TRUE(child) << child.error().message;
  // Closing our end gives end-of-file to anything in the child that reads standard input.
  child->stdin_pipe().reset();
  std::string out;
  char buf[4096];
  // The 60 seconds bound each silence, not the whole run. The loop ends at end-of-file, on a read
  // error or when nothing arrives in that time. Output is drained before waiting for the exit,
  // since a child blocked on a full pipe would not exit.
  while (process::wait_readable(child->stdout_pipe().get(), 60s)) {
    const ssize_t got = ::read(child->stdout_pipe().get(), buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  auto status = child->process().wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->folded(), 0);

  // The leading newline ties each name to the start of a line of the env output.
  // ORVESTA_SANDBOX_POLICY is not among the inherited variables, so its absence shows that
  // launching does not leak it into the program.
  for (const char* absent : {"OPENAI_API_KEY=", "ORVESTA_X=", "GITHUB_TOKEN=", "ORVESTA_SANDBOX_POLICY="}) {
    EXPECT_EQ(out.find(std::string("\n") + absent), std::string::npos) << absent;
  }
  for (const std::string& present : std::vector<std::string>{
           "PATH=" + host_.search_path, "HOME=" + home_.string(), std::string("HTTPS_PROXY=http://127.0.0.1:3128"),
        std::string("https_proxy=http://127.0.0.1:3128"), std::string("NO_PROXY=localhost,127.0.0.1,::1"),
        "TMPDIR=" + scratch->path().string(), std::string("NO_COLOR=1")}) {
    EXPECT_NE(out.find("\n" + present + "\n"), std::string::npos) << present << "\n" << out;
  }
  // Three results in script order: the write to its own folder worked, the read of private.txt
  // failed, and the working directory is the scratch folder.
  EXPECT_NE(out.find("wrote-home-folder\nno-private\n" + scratch->path().string() + "\n"), std::string::npos) << out;

  // Rebuilds what the script wrote to standard error: 5000 lines of nine digits and a newline,
  // 50000 bytes.
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%09d\n", i);
    expected += line;
  }
  // The comparison is exact, so it also fails if the tail is returned before the last line has
  // been taken from the pipe.
  const std::string tail = child->stderr_tail();
  EXPECT_EQ(tail.size(), kStderrTailBytes);
  EXPECT_EQ(tail, expected.substr(expected.size() - kStderrTailBytes));
}

// The shell puts sleep in the background and waits for it. Killing the shell alone would leave
// sleep running, which the marker would reveal.
TEST_F(ProviderProcess, TheDeadlineKillsTheWholeTree) {
  // The sleep duration doubles as a searchable argument. Process 1234 gets 901234; the process id
  // keeps parallel runs apart, and the escape test's range starting at 700000 does not overlap
  // this one.
  const std::string marker = std::to_string(900000 + ::getpid() % 99999);
  const auto entry = script("slow", "sleep " + marker + " &\necho started\nwait\n");
  auto r = run(entry, {0, 700'000'000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(r.error().message, "the provider did not answer in time");
  EXPECT_TRUE(no_process_with(marker));
  // The scratch folder of the run is removed on the time-out path too.
  EXPECT_TRUE(fs::is_empty(host_.scratch_root));
}

// The program writes 2 MiB, more than the run takes in. It stays blocked in its write until the
// limit passes, so the caller gets the time-out error and no partial output.
TEST_F(ProviderProcess, OutputIsBoundedAndTheRestBlocksTheProgram) {
  const auto entry = script("flood", "head -c 2097152 /dev/zero\n");
  auto r = run(entry, {1, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the provider did not answer in time");
}

// A run that finished is a value even when the program failed or was killed by a signal; success
// and output are reported separately. An error is for a program that could not be run or did not
// end in time.
TEST_F(ProviderProcess, ResultsOfFinishedRuns) {
  struct Case {
    const char* body;
    bool success;
    std::string output;
  };
  // In the third case the byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF
  // BD. The expected literal is split because a following b would be read as part of the hex
  // escape.
  const std::vector<Case> cases{
      {"echo ok\n", true, "ok\n"},
      {"echo partial; exit 2\n", false, "partial\n"},
      {"printf 'a\\377b'\n", true, "a\xef\xbf\xbd" "b"},
      {"cat; echo after-input\n", true, "after-input\n"},  // standard input is closed at once
      {"kill -9 $$\n", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto entry = script("case" + std::to_string(n++), c.body);
    auto r = run(entry);
    ASSERT_TRUE(r) << c.body << r.error().message;
    EXPECT_EQ(r->success, c.success) << c.body;
    EXPECT_EQ(r->output, c.output) << c.body;
  }
  // No folder in search_path holds this name, so the lookup fails; the message uses the entry's
  // label, "Nothing".
  ProviderProgramEntry missing{"none", "Nothing", {}, "not-installed-anywhere", std::nullopt, false, std::nullopt};
  auto r = run(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Nothing is not installed");
}

TEST_F(ProviderProcess, AProgramDeletedAfterLookupIsNotInstalled) {
  const auto entry = script("gone", "exit 0\n");
  auto spec = provider_environment(host_, entry, tools_ / "gone", {}, base_);
  ASSERT_TRUE(spec);
  // Removed after the environment was built, so the failure can only surface in spawn_provider,
  // which must still report it as a missing program.
  fs::remove(tools_ / "gone");
  auto child = spawn_provider(*spec, host_);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(child.error().message, "gone is not installed");
}

// Only builds and decodes launches; nothing is started.
TEST_F(ProviderProcess, LaunchCommandAndGrants) {
  const auto entry = script("agent", "exit 0\n");
  auto spec = provider_environment(host_, entry, tools_ / "agent", {"--flag", "two words"}, base_ / "scratch");
  ASSERT_TRUE(spec);
  auto command = provider_command(*spec, host_);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, process::test::kExe);
  // The whole launch travels as one encoded argument, so "two words" comes back as a single
  // argument without any quoting.
  ASSERT_EQ(command->args.size(), 2u);
  EXPECT_EQ(command->args[0], "--orvesta-sandbox");
  auto launch = process::decode_container_launch(command->args[1]);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->program, (tools_ / "agent").string());
  EXPECT_EQ(launch->args, (std::vector<std::string>{"--flag", "two words"}));
  EXPECT_FALSE(launch->console);
  EXPECT_TRUE(launch->network);
  EXPECT_EQ(launch->container, sandbox_container_name(spec->needed_folders));
  // The first three grants have a fixed order: scratch folder and own folder writable, then the
  // program's folder read-only. More may follow, hence the lower bound.
  ASSERT_GE(launch->grants.size(), 3u);
  EXPECT_EQ(launch->grants[0], (process::Grant{(base_ / "scratch").string(), true}));
  EXPECT_EQ(launch->grants[1], (process::Grant{(home_ / ".tool-agent").string(), true}));
  EXPECT_EQ(launch->grants[2], (process::Grant{tools_.string(), false}));

  // A program in the system folders gets no grant; one directly in the home is refused.
  spec->program = "/usr/bin/env";
  launch = process::decode_container_launch(provider_command(*spec, host_)->args[1]);
  for (const auto& g : launch->grants) EXPECT_NE(g.path, "/usr/bin");
  // Granting this program's folder would open the whole home. No such file exists, so the refusal
  // rests on the path alone.
  spec->program = home_ / "agent";
  auto refused = provider_command(*spec, host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a folder the provider needs cannot be confined safely");
  // A needed folder inside a denied one is refused.
  spec->program = tools_ / "agent";
  // The program is back in the tools folder, so the needed folder is the one remaining cause of
  // the refusal.
  spec->needed_folders = {home_ / ".ssh" / "agent"};
  EXPECT_EQ(provider_command(*spec, host_).error().message, "a folder the provider needs cannot be confined safely");
}

// Runs a real Node command given by its full path. Raising the minor part of 1.2.3 resets the
// patch part, hence 1.3.0.
TEST_F(ProviderProcess, ANodeProgramFromTheRegistryRunsConfined) {
  const fs::path bin = fs::path(ORV_NODE_PEER) / "node_modules" / ".bin" / "semver";
  ASSERT_TRUE(fs::exists(bin)) << "the Node test peer is missing: run scripts/test-setup.d/sandbox.sh";
  ProviderProgramEntry semver{"semver", "semver", {}, bin.string(), std::nullopt, false, std::nullopt};
  auto r = run(semver, {60, 0}, {"1.2.3", "-i", "minor"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_EQ(r->output, "1.3.0\n");
}

// setsid takes sleep out of the group that gets killed, and sleep still holds the error pipe, so
// end-of-file does not come. A drop that waited for it would hang for over 700000 seconds, more
// than eight days.
TEST_F(ProviderProcess, DroppingReturnsEvenWhenAnEscapedProcessHoldsTheErrorStream) {
  // Unconfined, a program can leave its process group and keep the pipe.
  host_.sandbox = SandboxKind::none();
  const std::string marker = std::to_string(700000 + ::getpid() % 99999);
  const auto entry = script("escape", "setsid sleep " + marker + " &\necho started\n");
  auto spec = provider_environment(host_, entry, tools_ / "escape", {}, base_);
  ASSERT_TRUE(spec);
  {
    auto child = spawn_provider(*spec, host_);
    ASSERT_TRUE(child) << child.error().message;
    // Both waits must come before the drop; otherwise the shell could be killed before sleep has
    // left its group, and nothing would hold the pipe.
    ASSERT_TRUE(process::wait_readable(child->stdout_pipe().get(), 30s));
    ASSERT_TRUE(test::wait_for_process(marker, true));
  }  // the drop gives up on the pipe after its bound
  for (pid_t pid : test::marked_processes(marker)) ::kill(pid, SIGKILL);  // the test's own leftover
}

TEST(Deadline, FarLimitsNeverFire) {
  // The largest limit gives no deadline at all, rather than a sum that wraps into the past and
  // fires at once.
  EXPECT_EQ(deadline_after({~std::uint64_t{0}, 0}), std::nullopt);
  EXPECT_TRUE(deadline_after({1, 5}).has_value());
}

// With room for 8 bytes, the first append alone overflows and leaves "23456789"; adding "ab"
// pushes out "23". A zero wait just asks whether finish() has been called.
TEST(StderrTailTest, KeepsTheLastBytes) {
  StderrTail tail(8);
  tail.append("0123456789", 10);
  tail.append("ab", 2);
  EXPECT_EQ(tail.snapshot(), "456789ab");
  EXPECT_FALSE(tail.wait_finished(0ms));
  tail.finish();
  EXPECT_TRUE(tail.wait_finished(0ms));
}

}  // namespace
}  // namespace orv::host
