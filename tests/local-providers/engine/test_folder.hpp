// A fresh folder for one test, named after the process and the test so that
// parallel runs never share it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::test {

inline std::filesystem::path fresh_test_folder(std::string_view prefix) {
  auto folder = std::filesystem::path(::testing::TempDir()) /
                (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace orv::test
