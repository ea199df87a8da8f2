/*
 * Tests the scan of git configuration text and the runner that starts git on an open folder. The
 * scan tests pass strings to scan_git_config and check the driver sections it returns, with git's
 * own parser as the judge of generated input. The runner tests share a fixture holding a committed
 * repository and the run's options; they change the repository, the options or the program, and
 * then call status(), so the order matters. An empty optional means a refused or timed-out run,
 * while a GitOutput carries the bytes, the success flag and the truncation flag.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "local-providers/workspace/git_runner.hpp"
#include "tests/local-providers/workspace/git_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A refused text is recorded as a failure and gives an empty list, so the caller's comparison
// still runs and the remaining cases are still tried. Use it just for texts that must be accepted;
// the refusal tests call scan_git_config directly.
std::vector<DriverSection> scanned(std::string_view text) {
  auto found = scan_git_config(text);
  EXPECT_TRUE(found.has_value()) << text;
  return found.value_or(std::vector<DriverSection>{});
}

TEST(GitConfigScan, HeadersAndTheirSubSections) {
  struct Case {
    std::string text;
    std::vector<DriverSection> found;
  };
  // Results are compared as vectors, so order counts: sections come in order of first appearance
  // and a repeated pair is kept once. The byte order mark and the spaces before a header are
  // skipped, and the escaped quote in the filter name is decoded to a plain one. Two headers on
  // one line are both found.
  const Case cases[] = {
      {"[diff \"lfs\"]\n\ttextconv = x\n", {{"diff", "lfs"}}},
      {"[DIFF \"Lfs\"]\n", {{"diff", "Lfs"}}},            // section lower-cased, quoted case kept
      {"[merge.Ours]\n", {{"merge", "ours"}}},             // the old form is lower-cased
      {"\xEF\xBB\xBF  [filter \"a\\\"b\"]\n", {{"filter", "a\"b"}}},
      {"[diff \"x\"] [merge \"y\"]\r\n[diff \"x\"]\n", {{"diff", "x"}, {"merge", "y"}}},
      {"[diff]\nexternal = x\n[core]\n", {}},              // no sub-section: not a driver
      {"key = [diff \"x\"]\n", {}},                        // a value, not a header
      {"[diff \"x\\\n", {}},                               // a continued header is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(scanned(c.text), c.found) << c.text;
}

TEST(GitConfigScan, RefusesIncludesBadSubSectionsAndTooManyDrivers) {
  // One bad header refuses the whole text, even when it follows another on the same line. The name
  // a=b is refused because git splits a -c argument at its first equals sign, so a switch for that
  // driver would set a different key and leave its program active.
  for (std::string_view text : {"[include]\npath = x\n", "[includeIf \"gitdir:/x/\"]\npath = y\n", "[IncludeIf.x]\n",
                                "[core] [include]\n", "[filter \"a=b\"]\n"}) {
    EXPECT_FALSE(scan_git_config(text).has_value()) << text;
  }
  std::string many;
  // The limit counts distinct pairs of section and sub-section: d0 to d63 fill it, a second d0
  // adds nothing, and the merge section is the 65th pair and refuses the text.
  for (int i = 0; i < 64; ++i) many += "[diff \"d" + std::to_string(i) + "\"]\n";
  EXPECT_EQ(scanned(many).size(), 64u);
  EXPECT_EQ(scanned(many + "[diff \"d0\"]\n").size(), 64u);  // a repeat is no new pair
  EXPECT_FALSE(scan_git_config(many + "[merge \"m\"]\n").has_value());
}

TEST(GitConfigScan, SwitchesTurnOffEveryDriverProgram) {
  // The last 16 arguments belong to the drivers: three settings for diff, four for filter and one
  // for merge, each preceded by -c, so 2 * (3 + 4 + 1) = 16. The 14 before them do not depend on
  // the drivers. An added fixed switch changes the total, and an added driver setting also changes
  // the tail.
  const auto args = git_switches({{"diff", "lfs"}, {"filter", "f"}, {"merge", "m"}});
  const std::vector<std::string> tail(args.end() - 16, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-c", "diff.lfs.command=", "-c", "diff.lfs.textconv=", "-c",
                                            "diff.lfs.cachetextconv=false", "-c", "filter.f.clean=", "-c",
                                            "filter.f.smudge=", "-c", "filter.f.process=", "-c",
                                            "filter.f.required=false", "-c", "merge.m.driver="}));
  EXPECT_EQ(args.size(), 14u + 16u);
  EXPECT_EQ(args[1], "core.attributesFile=/dev/null");
}

// For generated configurations that git itself reads, the scan collects
// exactly the driver sections git reports, and fails on any include.
TEST(GitConfigScan, AgreesWithGitsOwnReading) {
  TempFolder temp;
  // The fixed seed yields the same 60 configurations on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> sections = {"diff", "Diff", "merge", "filter", "core", "include", "includeIf", "user"};
  // These are spelled as they stand inside quotes in the file, with quote and backslash already
  // escaped. "Mixed" tells the two header forms apart, since the dotted one is lower-cased, and
  // "dot.ted" puts a dot inside the sub-section. The empty one gives a header without a
  // sub-section.
  const std::vector<std::string> subs = {"lfs", "A b", "x\\\"y", "q\\\\z", "Mixed", "dot.ted", ""};
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const int headers = 1 + static_cast<int>(random() % 6);
    for (int h = 0; h < headers; ++h) {
      const std::string& section = sections[random() % sections.size()];
      const std::string& sub = subs[random() % subs.size()];
      const int form = static_cast<int>(random() % 3);
      // The dotted form has no quoting, so names with a space, quote or backslash fall through to
      // the quoted form below.
      if (form == 2 && !sub.empty() && sub.find_first_of(" \\\"") == std::string::npos) {
        text += "[" + section + "." + sub + "]";
      } else if (!sub.empty()) {
        text += (random() % 2 ? "  [" : "[") + section + " \"" + sub + "\"]";
      } else {
        text += "[" + section + "]";
      }
      // Each header gets a key because git lists variables, not bare headers: a section without
      // one would be found by the scan and be absent from git's list. The key sits either on the
      // header's line or on the next.
      text += (random() % 2) ? " k = v\n" : "\n\tk = v ; note\n";
    }
    const fs::path file = temp.write("config" + std::to_string(round), text);
    // With --no-includes git prints include sections as ordinary keys without following them, so
    // the loop below can see that they were there.
    const std::string command = "git config -f " + file.string() + " --no-includes --list 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listed;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) listed.append(buffer, n);
    if (::pclose(pipe) != 0) continue;  // git does not read it: nothing to compare
    std::set<std::pair<std::string, std::string>> from_git;
    bool include = false;
    std::size_t start = 0;
    while (start < listed.size()) {
      const std::size_t lf = listed.find('\n', start);
      const std::string line = listed.substr(start, lf - start);
      start = lf == std::string::npos ? listed.size() : lf + 1;
      // No generated name holds an equals sign, so the first one ends the key.
      const std::string name = line.substr(0, line.find('='));
      const std::size_t first = name.find('.');
      const std::size_t last = name.rfind('.');
      const std::string section = name.substr(0, first);
      if (section == "include" || section == "includeif") include = true;
      // The key name follows the last dot and the section precedes the first; what lies between is
      // the sub-section, dots included. For "diff.dot.ted.k" the dots used are at 4 and 12, which
      // gives the 7 characters "dot.ted". In "diff.k" both searches find the same dot, so there is
      // no driver to record.
      if ((section == "diff" || section == "merge" || section == "filter") && last > first) {
        from_git.emplace(section, name.substr(first + 1, last - first - 1));
      }
    }
    auto found = scan_git_config(text);
    if (include) {
      EXPECT_FALSE(found.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << text;
    // Sets drop order and repeats, as git lists a section once for each key while the scan reports
    // it once.
    std::set<std::pair<std::string, std::string>> ours;
    for (const auto& d : *found) ours.emplace(d.section, d.subsection);
    EXPECT_EQ(ours, from_git) << text;
  }
}

class GitRunner : public ::testing::Test {
 protected:
  // Leaves a clean work tree with a.txt committed as "one", so whatever status() reports comes
  // from the test's own changes. The scratch folder lies beside the repository, not in it, to keep
  // the runner's files out of git's view.
  void SetUp() override {
    testing::git_init(temp.path());
    temp.write("a.txt", "one\n");
    testing::git_commit_all(temp.path());
    options.scratch_root = temp.folder("../" + temp.path().filename().string() + "-scratch");
  }
  // The scratch folder is outside temp's own path and has to be removed separately. The error_code
  // overload reports a failed removal without throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(options.scratch_root, ec);
  }
  // Uses the fixture's options as they are at the call. The -z format ends records with a NUL and
  // leaves paths unquoted, which is why the expected strings below carry an explicit length.
  std::optional<GitOutput> status(const OpenFolder& folder, std::size_t limit = 1 << 20) {
    return run_git(folder, {"status", "--porcelain=v1", "-z"}, limit, options);
  }
  // A fake git: a shell script in a folder of its own.
  void sh_in_repo(const std::string& command) { testing::sh(temp.path(), command); }
  // Replaces the list of programs with this one script, paired with its folder. The script gets
  // git's arguments but the bodies used here ignore them, so the output depends on the body alone.
  // Call it before status().
  void fake_git(const std::string& body, const std::string& shell = "/bin/sh") {
    const fs::path bin = fake.folder("bin");
    const fs::path script = fake.write("bin/git", "#!" + shell + "\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    options.programs = {{script, bin}};
  }
  TempFolder temp;
  TempFolder fake;
  GitRunnerOptions options;
};

TEST_F(GitRunner, RunsConfinedAtTheRootOfARepository) {
  temp.write("b.txt", "new\n");
  auto out = status(testing::open_folder_at(temp.path()));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_FALSE(out->truncated);
  // The length 9 counts the eight visible characters and the closing NUL, which a plain literal
  // would lose. The unchanged a.txt has no record.
  EXPECT_EQ(out->stdout_bytes, std::string("?? b.txt\0", 9));
  // The scratch folder is gone after the run.
  EXPECT_TRUE(fs::is_empty(options.scratch_root));
}

TEST_F(GitRunner, GivesNothingOutsideAPlainRepositoryRoot) {
  // A sub-folder of a repository.
  EXPECT_FALSE(status(testing::open_folder_at(temp.folder("sub"))).has_value());
  // ".git" as a file (a work-tree pointer) and as a link.
  TempFolder pointer;
  // The pointer names a real repository that git itself would follow, so the empty result comes
  // from the runner's own rule.
  pointer.write(".git", "gitdir: " + (temp / ".git").string() + "\n");
  EXPECT_FALSE(status(testing::open_folder_at(pointer.path())).has_value());
  TempFolder linked;
  fs::create_directory_symlink(temp / ".git", linked / ".git");
  EXPECT_FALSE(status(testing::open_folder_at(linked.path())).has_value());
  // A linked work tree.
  temp.write(".git/commondir", "..\n");
  // This check stays last: the commondir file remains in the shared repository, and later runs on
  // it would be refused too.
  EXPECT_FALSE(status(testing::open_folder_at(temp.path())).has_value());
}

TEST_F(GitRunner, RefusesConfigurationsThatIncludeOrAreTooLarge) {
  const auto folder = testing::open_folder_at(temp.path());
  std::string config;
  {
    std::ifstream in(temp / ".git/config");
    config.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Writes the original configuration plus one addition, so the cases replace each other and do
  // not add up.
  auto with = [&](const std::string& extra) { temp.write(".git/config", config + extra); };
  with("[include]\n\tpath = /dev/null\n");
  EXPECT_FALSE(status(folder).has_value());
  with("[includeIf \"gitdir:/\"]\n\tpath = /dev/null\n");
  EXPECT_FALSE(status(folder).has_value());
  // A comment pads the file to exactly 262,144 bytes, then one more.
  const std::size_t pad = kMaxGitConfigBytes - config.size() - 2;
  with("#" + std::string(pad, 'x') + "\n");
  EXPECT_TRUE(status(folder).has_value());
  with("#" + std::string(pad + 1, 'x') + "\n");
  EXPECT_FALSE(status(folder).has_value());
  with("[core]\n\tx = \xff\n");  // not UTF-8
  EXPECT_FALSE(status(folder).has_value());
  // The original is put back first, so the refusal can only come from the work tree's own
  // configuration file.
  temp.write(".git/config", config);
  temp.write(".git/config.worktree", "[includeIf \"onbranch:main\"]\n");
  EXPECT_FALSE(status(folder).has_value());
}

TEST_F(GitRunner, NeverRunsTheRepositorysOwnPrograms) {
  // Each program would show in git's output had it run: the text
  // conversion in the diff, the clean filter by making the change vanish.
  std::ofstream(temp / ".git/config", std::ios::app)
      << "[diff \"t\"]\n\ttextconv = echo CONVERTED\n\tcommand = echo EXTERNAL\n"
      << "[filter \"c\"]\n\tclean = echo one\n\trequired = true\n[diff]\n\texternal = echo EXTERNAL\n";
  // The clean filter prints "one", the committed content of a.txt. Had it run, the edited file
  // would compare equal to the commit and its record would be missing.
  temp.write(".gitattributes", "*.txt diff=t filter=c\n");
  temp.write("a.txt", "two\n");
  sh_in_repo("git update-index --really-refresh || true");
  const auto folder = testing::open_folder_at(temp.path());
  auto st = status(folder);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success);
  // Searched for, not compared whole, because the new .gitattributes is untracked and has a record
  // as well.
  EXPECT_NE(st->stdout_bytes.find(std::string(" M a.txt\0", 9)), std::string::npos) << st->stdout_bytes;
  auto diff = run_git(folder, {"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--", "a.txt"}, 1 << 20, options);
  ASSERT_TRUE(diff.has_value());
  EXPECT_TRUE(diff->success);
  EXPECT_NE(diff->stdout_bytes.find("+two"), std::string::npos) << diff->stdout_bytes;
  // Even a diff that asks for the drivers finds their programs blanked: git
  // fails rather than running them.
  auto asked = run_git(folder, {"diff", "--ext-diff", "--textconv", "HEAD", "--", "a.txt"}, 1 << 20, options);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->stdout_bytes.find("CONVERTED"), std::string::npos) << asked->stdout_bytes;
  EXPECT_EQ(asked->stdout_bytes.find("EXTERNAL"), std::string::npos) << asked->stdout_bytes;
}

TEST_F(GitRunner, SixtyFourDriverSectionsRunSixtyFiveDoNot) {
  std::string drivers;
  // The drivers are appended to the configuration git init wrote, which must stay for the folder
  // to remain a usable repository. The same limit as in the scan test is checked here through a
  // whole run.
  for (int i = 0; i < 64; ++i) drivers += "[diff \"d" + std::to_string(i) + "\"]\n\tcommand = false\n";
  std::ofstream(temp / ".git/config", std::ios::app) << drivers;
  const auto folder = testing::open_folder_at(temp.path());
  EXPECT_TRUE(status(folder).has_value());
  std::ofstream(temp / ".git/config", std::ios::app) << "[merge \"one-more\"]\n";
  EXPECT_FALSE(status(folder).has_value());
}

TEST_F(GitRunner, WithoutOurSandboxGitIsNeverStarted) {
  // The marker separates a git that was never started from one whose output was thrown away: both
  // give an empty optional, but a started script would leave the file.
  const fs::path marker = fake / "started";
  fake_git("touch " + marker.string());
  EXPECT_FALSE(status(testing::open_folder_at(temp.path(), false)).has_value());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRunner, CapsTheOutputAndKeepsItsBeginning) {
  // Writes 10 MiB against a limit of 4 MiB. Success must still be true, so passing the limit
  // counts as truncation and not as a failed run, and the kept bytes are exactly the first
  // 4,194,304.
  fake_git("head -c 10485760 /dev/zero | tr '\\0' 'g'");
  auto out = status(testing::open_folder_at(temp.path()), 4194304);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success);
  EXPECT_TRUE(out->truncated);
  EXPECT_EQ(out->stdout_bytes, std::string(4194304, 'g'));
}

TEST_F(GitRunner, GetsTheTwelveVariablesAndNoOther) {
  // Sorting makes the order predictable, since the names are compared as a list. A variable added
  // to the runner's environment has to be added below in its sorted place.
  fake_git("env | sort");
  auto out = status(testing::open_folder_at(temp.path()));
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < out->stdout_bytes.size()) {
    const std::size_t lf = out->stdout_bytes.find('\n', start);
    const std::string line = out->stdout_bytes.substr(start, lf - start);
    start = lf == std::string::npos ? out->stdout_bytes.size() : lf + 1;
    const std::string name = line.substr(0, line.find('='));
    if (name != "PWD" && name != "SHLVL" && name != "_") names.push_back(name);  // the shell's own
  }
  EXPECT_EQ(names, (std::vector<std::string>{"GIT_ATTR_NOSYSTEM", "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_GLOBAL",
                                             "GIT_CONFIG_NOSYSTEM", "GIT_LITERAL_PATHSPECS", "GIT_OPTIONAL_LOCKS",
                                             "GIT_PAGER", "GIT_TERMINAL_PROMPT", "HOME", "LC_ALL", "PATH", "TMPDIR"}))
      << out->stdout_bytes;
}

TEST_F(GitRunner, ConfinedGitCannotWriteTheFolderNorReachTheNetwork) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "bash is needed for /dev/tcp";
  // A real listener makes the check mean something: without one, a refused connection would look
  // the same as a blocked one. The port is left at 0 so that the system picks a free one, and
  // getsockname then reads it back. No accept is needed, as the backlog completes the connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // Each forbidden act prints a word if it works, and "done" is printed in either case. The output
  // "done" alone therefore shows that the script ran to its end and that both acts failed.
  fake_git("touch ./written 2>/dev/null && echo wrote; exec 3<>/dev/tcp/127.0.0.1/" + port +
               " 2>/dev/null && echo connected; echo done",
           "/bin/bash");
  auto out = status(testing::open_folder_at(temp.path()));
  ::close(listener);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "done\n");
  EXPECT_FALSE(fs::exists(temp / "written"));
}

// The processes of this machine whose command line holds `token`.
int processes_with(const std::string& token) {
  // Entries that are not processes, or that vanish during the walk, give an empty line and do not
  // match. The token must not be empty, since that would match them all.
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), {});
    if (line.find(token) != std::string::npos) ++found;
  }
  return found;
}

TEST_F(GitRunner, ATimeOutEndsGitAndEverythingItStarted) {
  // A token no other process has: a sleep of a length picked here.
  const std::string token = "7." + std::to_string(::getpid() % 1000) + "31";
  fake_git("sleep " + token + " & sleep " + token);
  options.bound = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(status(testing::open_folder_at(temp.path())).has_value());
  // Three seconds leaves room for a slow machine but is well short of the sleep, so a runner that
  // waited for the script would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The namespace's processes end with its init: allow for that.
  const std::string command = "sleep" + std::string(1, '\0') + token;
  // Arguments in /proc are separated by NUL bytes, hence the one inside the searched text. The
  // pauses add up to two seconds, which together with the three above stays below seven: the
  // sleeps cannot pass the test by running out on their own.
  for (int i = 0; i < 100 && processes_with(command) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(processes_with(command), 0);
}

}  // namespace
}  // namespace orv::workspace
