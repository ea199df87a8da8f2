/*
 * Decides whether this start goes on as the application's single instance. The command line, as
 * the kernel holds it, and the current folder go to the platform's claim together with the
 * caller's options. The claim's variant then becomes an optional guard, while its errors pass
 * through unchanged.
 */
#include "app/shell/single_start.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace orv::shell {
namespace {

// This process's arguments, program path first, as the kernel holds them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t from = 0;
  // Each argument ends with a NUL, so empty ones are kept: "a\0\0b\0" gives "a", "" and "b", and
  // the last NUL adds nothing.
  while (from < all.size()) {
    const auto end = all.find('\0', from);
    args.push_back(all.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return args;
}

std::string working_folder() {
  // The error-code form does not throw when the folder has been deleted.
  std::error_code error;
  auto here = std::filesystem::current_path(error);
  return error ? std::string() : here.string();
}

}  // namespace

std::vector<std::string> start_arguments() { return own_arguments(); }

Result<std::optional<std::unique_ptr<single_instance::Guard>>> claim_single_start(
    const single_instance::Options& options) {
  auto claimed = single_instance::claim(own_arguments(), working_folder(), options);
  if (!claimed) return std::unexpected(claimed.error());
  if (auto* guard = std::get_if<std::unique_ptr<single_instance::Guard>>(&*claimed)) {
    return std::optional<std::unique_ptr<single_instance::Guard>>(std::move(*guard));
  }
  return std::optional<std::unique_ptr<single_instance::Guard>>();
}

}  // namespace orv::shell
