/*
 * Picks the role of the process from its first argument. Either sandbox switch has the record
 * after it decoded and run, and that role's exit code is returned; any other command line goes to
 * the application callback. A flag set on entry records that the process came this way.
 */
#include "local-providers/process/sandbox_main.hpp"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "local-providers/process/container.hpp"
#include "local-providers/process/records.hpp"

namespace orv::process {
namespace {
std::atomic<bool> entered{false};
}  // namespace

bool entered_through_sandbox_main() noexcept { return entered.load(); }

int sandbox_main(int argc, char** argv, const AppRole& run_app) {
  entered.store(true);
  const std::string_view first = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  const bool launch = first == kLaunchSwitch;
  const bool run = first == kRunSwitch;
  if (launch || run) {
    // Executable, switch and record: a missing or extra argument ends with 1 and does not fall
    // through to the application.
    if (argc != 3) return 1;
    const std::string_view record = argv[2];
    if (launch) {
      auto decoded = decode_container_launch(record);
      if (!decoded) return 1;
      return run_container_launch(*decoded, launcher_options_from_environment());
    }
    auto decoded = decode_contained_run(record);
    if (!decoded) return 1;
    return run_contained(*decoded);
  }
  if (!run_app) return 1;
  auto result = run_app();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().debug().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orv::process
