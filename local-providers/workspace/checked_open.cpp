#include "local-providers/workspace/checked_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "local-providers/workspace/messages.hpp"
#include "local-providers/workspace/paths.hpp"

namespace orv::workspace {
namespace {

std::unexpected<EngineError> open_error(std::string_view message) {
  return std::unexpected(new_engine_error(EngineErrorKind::InvalidRequest, message));
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> final_path_of(const std::filesystem::path& root, int fd, SecretTest secrets) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n <= 0) return open_error(kFinalPathUnverified);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= (std::size_t{1} << 20)) return open_error(kFinalPathUnverified);
    target.resize(target.size() * 2);
  }
  // A file that is no longer reachable by name reads as "/x (deleted)", or
  // not as an absolute path at all.
  if (target.empty() || target.front() != '/') return open_error(kFinalPathUnverified);
  std::filesystem::path final_path(std::move(target));
  if (auto checked = check_final_path(root, final_path, secrets); !checked) return std::unexpected(std::move(checked).error());
  return final_path;
}

Result<CheckedFile> open_checked_file(const std::filesystem::path& root, std::string_view text,
                                      const std::filesystem::path& path) {
  // Only a regular file: a FIFO would block the reading thread and a device
  // is no file of the folder.
  if (!names_regular_file(path)) return open_error(kNotAFile);
  // O_NOFOLLOW: the path is canonical, so a link in its last place can only
  // have come since it was resolved.
  const int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return open_error(errno == ELOOP ? kChangedWhileRead : kCannotRead);
  CheckedFile file{process::UniqueFd(raw), 0};
  struct stat st{};
  if (::fstat(file.fd.get(), &st) != 0) return open_error(kCannotRead);
  if (!S_ISREG(st.st_mode)) return open_error(kNotAFile);
  file.size = static_cast<std::uint64_t>(st.st_size);

  auto again = resolve_in_folder(root, text);
  if (!again) return std::unexpected(std::move(again).error());
  auto final_path = final_path_of(root, file.fd.get(), SecretTest::Skip);
  if (!final_path) return std::unexpected(std::move(final_path).error());
  if (path_starts_with(*final_path, *again) && path_starts_with(*again, *final_path) && names_regular_file(*again)) {
    return file;
  }
  return open_error(kChangedWhileRead);
}

}  // namespace orv::workspace
