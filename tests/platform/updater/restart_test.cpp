// A program in a home folder that replaces its own file and restarts into
// it: the new file runs in the same process and finds the single-instance
// lock free to take, so it does not hand over to the old one and end.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/platform/updater/support/peers.hpp"

namespace orv {
namespace {

TEST(UpdateRestart, TheNewProgramRunsInTheSameProcessAndHoldsTheLock) {
  test::TempFolder home;
  const auto program = home.path() / "Orvesta" / "orvesta";
  const auto run = home.path() / "run";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::create_directories(run);
  std::filesystem::copy_file(ORV_RESTART_PROBE, program);
  // The "new version": it reports its process id and whether it could take
  // the lock the old version held, without waiting for it.
  const auto next = home.path() / "next";
  test::write_file(next,
                   "#!/bin/sh\n"
                   "cd \"$1\" && exec flock -n ai.orvesta.desktop.lock sh -c 'echo \"$PPID held\" > restarted'\n");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), run.c_str(), next.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(run / "restarted"), std::to_string(child) + " held\n");
  EXPECT_EQ(test::read_file(program), test::read_file(next));
  // Nothing staged is left beside the program.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(program.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace orv
