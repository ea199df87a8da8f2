#include "local-providers/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "tests/runtime/test_support.hpp"

namespace orv::rt {
namespace {

TEST(Runtime, SpawnedTaskReturnsItsValue) {
  Runtime runtime({.task_threads = 2, .blocking_threads = 2});
  auto r = testing::run_task(runtime, []() -> boost::asio::awaitable<int> { co_return 7; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace orv::rt
