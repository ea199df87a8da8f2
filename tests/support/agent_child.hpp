// Starting a scripted stand-in for a command-line agent as a provider child
// (unconfined), and running a coroutine to its end from a test (tests only).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "local-providers/engine/turn_event.hpp"
#include "local-providers/host/provider_process.hpp"
#include "local-providers/runtime/runtime.hpp"

namespace orv::test {

// A fresh folder per test, removed at the end.
class TestFolder {
 public:
  TestFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("orv-agents-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline host::ProviderHost unconfined_host(const std::filesystem::path& folder) {
  host::ProviderHost host;
  host.sandbox = host::SandboxKind::none();
  host.home = folder;
  host.data_folder = folder;
  host.scratch_root = folder / "turns";
  host.search_path = "/usr/bin:/bin";
  return host;
}

inline host::ProviderChild start_child(const host::ProviderHost& host, std::filesystem::path program,
                                       std::vector<std::string> args, const std::filesystem::path& folder) {
  host::ProviderLaunchSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.working_folder = folder;
  spec.home = folder;
  spec.scratch = folder;
  auto child = host::spawn_provider(spec, host);
  if (!child) ADD_FAILURE() << child.error().message;
  return std::move(*child);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects a turn's events; safe from any thread.
class EventLog {
 public:
  TurnEventSink sink() {
    return TurnEventSink([this](TurnEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    });
  }
  std::vector<std::string> deltas() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& e : events_) {
      if (const auto* d = e.as_delta()) texts.push_back(d->text);
    }
    return texts;
  }
  std::vector<TurnEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TurnEvent> events_;
};

// Runs `make()` (a coroutine factory) on the runtime and waits for its value.
template <class F>
auto run_on(rt::Runtime& runtime, F make) {
  auto task = runtime.spawn(std::move(make));
  auto result = task.wait_blocking();
  EXPECT_TRUE(result);
  return std::move(*result);
}

}  // namespace orv::test
