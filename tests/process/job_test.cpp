// Kill-on-close jobs end whole process trees, also a grandchild that holds an
// inherited pipe end, and also when the launcher itself is killed.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>

#include "local-providers/process/job.hpp"
#include "tests/process/helpers.hpp"

namespace orv::process::test {
namespace {

using namespace std::chrono_literals;

// The grandchild keeps standard output open; its end is seen as EOF.
constexpr const char* kTree = "sleep 1000 & echo started; wait";

Child start(std::vector<std::string> argv, bool group = false) {
  SpawnOptions s;
  s.program = argv.front();
  s.args.assign(argv.begin() + 1, argv.end());
  s.stdin_mode = Stdio::Null;
  s.stdout_mode = Stdio::Pipe;
  s.stderr_mode = Stdio::Null;
  s.new_process_group = group;
  auto child = spawn(std::move(s));
  EXPECT_TRUE(child);
  return std::move(*child);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (wait_readable(fd, 30s) && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// True when the pipe reaches its end within the bound.
bool sees_eof(int fd, std::chrono::milliseconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    if (!wait_readable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())))
      return false;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return true;
  }
  return false;
}

std::vector<std::string> confined_tree(bool as_nobody, bool network = false) {
  std::vector<std::string> argv = as_nobody ? kAsNobody : std::vector<std::string>{};
  for (std::string a : {kExe, std::string("--orvesta-sandbox"),
                        *encode_container_launch({"c", {}, "/bin/sh", {"-c", kTree}, std::nullopt, false, network})}) {
    argv.push_back(std::move(a));
  }
  return argv;
}

// As root and as an unprivileged user, with and without network.
class ConfinedJob : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    if (!std::get<1>(GetParam())) return;
    const NetworkCheck check = user_network(std::get<0>(GetParam()) ? kAsNobody : std::vector<std::string>{});
    if (!check.available) GTEST_SKIP() << "skipped: a launch with network is refused for this user here: " << check.refusal;
  }
  std::vector<std::string> tree() const { return confined_tree(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

TEST_P(ConfinedJob, ClosingTheJobEndsTheTree) {
  Child child = start(tree());
  ASSERT_EQ(read_line(child.stdout_pipe.get()), "started");
  auto job = confine_in_job(child);
  ASSERT_TRUE(job) << job.error().message;
  job->close();
  EXPECT_TRUE(sees_eof(child.stdout_pipe.get()));
  EXPECT_TRUE(child.wait_for(30s));
}

TEST_P(ConfinedJob, KillingTheLauncherEndsTheTree) {
  Child child = start(tree());
  ASSERT_EQ(read_line(child.stdout_pipe.get()), "started");
  auto job = confine_in_job(child);
  ASSERT_TRUE(job);
  ASSERT_TRUE(child.kill());  // SIGKILL to the launcher alone
  EXPECT_TRUE(sees_eof(child.stdout_pipe.get()));
}

INSTANTIATE_TEST_SUITE_P(Users, ConfinedJob, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& p) {
                           return std::string(std::get<0>(p.param) ? "Nobody" : "Root") +
                                  (std::get<1>(p.param) ? "WithNetwork" : "WithoutNetwork");
                         });

TEST(Job, ProcessGroupJobEndsAnUnconfinedTree) {
  Child child = start({"/bin/sh", "-c", kTree}, true);
  ASSERT_EQ(read_line(child.stdout_pipe.get()), "started");
  auto job = confine_group_in_job(child);
  ASSERT_TRUE(job) << job.error().message;
  job->close();
  EXPECT_TRUE(sees_eof(child.stdout_pipe.get()));
}

TEST(Job, ADroppedJobEndsTheTreeAlsoAfterTheRootExited) {
  // The root exits at once; its grandchild lives on until the job closes.
  Child child = start({"/bin/sh", "-c", "sleep 1000 & echo started"}, true);
  auto job = confine_group_in_job(child);
  ASSERT_TRUE(job);
  ASSERT_EQ(read_line(child.stdout_pipe.get()), "started");
  ASSERT_TRUE(child.wait_for(30s));
  { Job dropped = std::move(*job); }
  EXPECT_TRUE(sees_eof(child.stdout_pipe.get()));
}

TEST(Job, AChildThatIsGoneCannotBeConfined) {
  Child child = start({"/bin/true"});
  ASSERT_TRUE(child.wait_for(30s));
  for (const bool group : {false, true}) {
    auto result = group ? confine_group_in_job(child) : confine_in_job(child);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, EngineErrorKind::Sandbox);
    EXPECT_EQ(result.error().message, "the provider exited before it was confined");
  }
}

TEST(Job, DroppingAChildKillsIt) {
  int out;
  {
    Child child = start({"/bin/sh", "-c", "echo started; exec sleep 1000"});
    ASSERT_EQ(read_line(child.stdout_pipe.get()), "started");
    out = ::dup(child.stdout_pipe.get());
  }
  EXPECT_TRUE(sees_eof(out));
  ::close(out);
}

// The child reports a failed exec on a pipe of its own; targets that cover
// that pipe's number must not turn the failure into a started child.
TEST(Spawn, AnExecFailureIsReportedWhateverTheTargetDescriptors) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  SpawnOptions o;
  o.program = "/nonexistent/program";
  for (int target = 3; target < 64; ++target) o.extra_fds.push_back({null_fd, target});
  auto child = spawn(std::move(o));
  ::close(null_fd);
  ASSERT_FALSE(child) << "started, exit " << (child->wait() ? child->status()->code : -1);
  EXPECT_EQ(child.error().error, ENOENT);
}

}  // namespace
}  // namespace orv::process::test
