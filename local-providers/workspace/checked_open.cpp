#include "local-providers/workspace/checked_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// True when `path` is `root` followed by the pieces of the relative `text`,
// and the text passes the relative-path rules.
bool names_exactly(const std::filesystem::path& path, const std::filesystem::path& root, std::string_view text) {
  auto pieces = check_relative_path(text);
  if (!pieces) return false;
  const auto have = path_components(path.native());
  const auto base = path_components(root.native());
  if (have.size() != base.size() + pieces->size()) return false;
  if (!std::equal(base.begin(), base.end(), have.begin())) return false;
  return std::equal(pieces->begin(), pieces->end(), have.begin() + static_cast<std::ptrdiff_t>(base.size()));
}

// This thread's opened /proc/self/fd: reading a link through it skips the
// lookup of /proc/self, which costs more than the rest of the read. A child
// made by fork has another process id and opens its own.
class ProcFdFolder {
 public:
  ProcFdFolder(const ProcFdFolder&) = delete;
  ProcFdFolder& operator=(const ProcFdFolder&) = delete;
  static int get() noexcept {
    thread_local ProcFdFolder folder;
    const pid_t pid = ::getpid();
    if (folder.pid_ != pid) {
      if (folder.fd_ >= 0) ::close(folder.fd_);
      folder.fd_ = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
      folder.pid_ = pid;
    }
    return folder.fd_;
  }

 private:
  ProcFdFolder() = default;
  ~ProcFdFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
  pid_t pid_ = 0;
};

}  // namespace

std::optional<std::filesystem::path> descriptor_path(int fd) {
  const int folder = ProcFdFolder::get();
  const std::string link = folder >= 0 ? std::to_string(fd) : "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder >= 0 ? folder : AT_FDCWD, link.c_str(), target.data(), target.size());
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    if (target.size() >= (std::size_t{1} << 20)) return std::nullopt;
    target.resize(target.size() * 2);
  }
  // A file that is no longer reachable by name reads as "/x (deleted)", or
  // not as an absolute path at all.
  if (target.empty() || target.front() != '/') return std::nullopt;
  return std::filesystem::path(std::move(target));
}

Result<std::filesystem::path> final_path_of(const std::filesystem::path& root, int fd, SecretTest secrets) {
  auto final_path = descriptor_path(fd);
  if (!final_path) return open_error(kFinalPathUnverified);
  if (auto checked = check_final_path(root, *final_path, secrets); !checked) return std::unexpected(std::move(checked).error());
  return std::move(*final_path);
}

namespace {

// Opens `name` in the folder `at` (AT_FDCWD for a full path), then proves
// from the descriptor that it is the regular file that `text` names.
Result<CheckedFile> open_and_verify(const std::filesystem::path& root, std::string_view text, int at, const char* name) {
  // Only a regular file: a FIFO would block the reading thread and a device
  // is no file of the folder.
  struct stat named{};
  if (::fstatat(at, name, &named, 0) != 0 || !S_ISREG(named.st_mode)) return open_error(kNotAFile);
  // O_NOFOLLOW: the path is canonical, so a link in its last place can only
  // have come since it was resolved.
  const int raw = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return open_error(errno == ELOOP ? kChangedWhileRead : kCannotRead);
  CheckedFile file{process::UniqueFd(raw), 0};
  struct stat st{};
  if (::fstat(file.fd.get(), &st) != 0) return open_error(kCannotRead);
  if (!S_ISREG(st.st_mode)) return open_error(kNotAFile);
  file.size = static_cast<std::uint64_t>(st.st_size);

  auto final_path = final_path_of(root, file.fd.get(), SecretTest::Skip);
  // The descriptor's own path (which has no links) is the root joined with
  // the text's pieces: that is what resolving the text again would give, so
  // the file is the one named without more lookups.
  if (final_path && names_exactly(*final_path, root, text)) return file;
  auto again = resolve_in_folder(root, text);
  if (!again) return std::unexpected(std::move(again).error());
  if (!final_path) return std::unexpected(std::move(final_path).error());
  if (path_starts_with(*final_path, *again) && path_starts_with(*again, *final_path) && names_regular_file(*again)) {
    return file;
  }
  return open_error(kChangedWhileRead);
}

}  // namespace

Result<CheckedFile> open_checked_file(const std::filesystem::path& root, std::string_view text,
                                      const std::filesystem::path& path) {
  return open_and_verify(root, text, AT_FDCWD, path.c_str());
}

Result<CheckedFile> open_checked_file_at(const std::filesystem::path& root, std::string_view text, int folder_fd,
                                         std::string_view name) {
  // One plain name: anything else would reach past the folder the caller holds.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return open_error(kNotAFile);
  }
  return open_and_verify(root, text, folder_fd, std::string(name).c_str());
}

}  // namespace orv::workspace
