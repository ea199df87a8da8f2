// The one-shot provider run on the asynchronous runtime.
#include <gtest/gtest.h>

#include <filesystem>

#include "local-providers/host/provider_run_async.hpp"
#include "tests/host/helpers.hpp"
#include "tests/process/helpers.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;

class ProviderAsync : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = process::test::fresh_folder("async");
    tools_ = base_ / "home" / "tools";
    fs::create_directories(tools_);
    host_.home = base_ / "home";
    host_.data_folder = base_ / "data";
    host_.scratch_root = base_ / "turns";
    host_.search_path = tools_.string() + ":/usr/bin:/bin";
    host_.sandbox = SandboxKind::app_container(process::test::kExe);
    host_.inherited_env = {{"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  ProviderProgramEntry script(const std::string& name, const std::string& body) {
    process::test::write_file(tools_ / name, "#!/bin/sh\n" + body, 0755);
    return {name, name, {}, name, std::nullopt, false, std::nullopt};
  }
  fs::path base_, tools_;
  ProviderHost host_;
  // Declared last and so destroyed first, before the host settings that its tasks use.
  rt::Runtime runtime_{{.task_threads = 2, .blocking_threads = 2}};
};

TEST_F(ProviderAsync, RunsOnTheBlockingThreads) {
  const auto entry = script("hello", "echo \"hello $1\"\n");
  auto task = runtime_.spawn([this, entry]() -> boost::asio::awaitable<Result<ProviderRun>> {
    std::vector<std::string> args{"world"};
    const TimeLimit limit{60, 0};
    co_return co_await run_provider_command_async(runtime_, host_, entry, std::move(args), limit);
  });
  auto r = task.wait_blocking();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message;
  EXPECT_TRUE((*r)->success);
  EXPECT_EQ((*r)->output, "hello world\n");
}

TEST_F(ProviderAsync, CancellingTheTaskEndsTheProcessTree) {
  // The remainder is taken before the sum, so the marker lies between 800000 and 899998 and tells
  // this run's sleep from others.
  const std::string marker = std::to_string(800000 + ::getpid() % 99999);
  // The sleep is a child of the shell, so ending the shell alone would leave it running.
  const auto entry = script("waits", "sleep " + marker + " &\nwait\n");
  auto task = runtime_.spawn([this, entry]() -> boost::asio::awaitable<Result<ProviderRun>> {
    const TimeLimit limit{600, 0};
    co_return co_await run_provider_command_async(runtime_, host_, entry, std::vector<std::string>{}, limit);
  });
  // Aborting earlier could cancel the run before there was a process tree to end.
  ASSERT_TRUE(test::wait_for_process(marker, true));
  task.abort();
  auto r = task.wait_blocking();
  EXPECT_FALSE(r && *r);
  EXPECT_TRUE(test::wait_for_process(marker, false));
}

}  // namespace
}  // namespace orv::host
