/*
 * Finds the program's own file, judges whether it can be replaced, renames a package over it and
 * executes the result. The functions share no state; the program's path links them, and failures
 * come back as values. Replacing a file leaves the running process as it is until restart_into
 * executes the new one.
 */
#include "platform/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv::updater {
namespace {

// Takes the error as a number because building the message may itself change errno.
std::unexpected<EngineError> os_failure(std::string_view what, int error) {
  return fail(EngineErrorKind::Unavailable, std::string(what) + ": " + std::strerror(error));
}

// Matches whole path parts: "/usr/bin/app" is under "/usr", "/usrdata/app" is not.
bool under(const std::filesystem::path& path, std::string_view folder) {
  const std::string text = path.string();
  return text == folder || text.starts_with(std::string(folder) + "/");
}

}  // namespace

std::optional<std::filesystem::path> running_program() {
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && image[0] == '/') {
    struct stat st{};
    // An APPIMAGE value that names no regular file is passed over, and the lookup goes on with
    // /proc/self/exe.
    if (::stat(image, &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(image);
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.is_absolute()) return std::nullopt;
  return self;
}

bool can_replace(const std::filesystem::path& program) {
  if (!program.is_absolute()) return false;
  for (std::string_view system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt"}) {
    if (under(program, system)) return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symlink is refused: a rename would replace the link, not the
  // file behind it.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::filesystem::path folder = program.parent_path();
  // A rename changes the folder's entries, so the folder's permissions decide, not the file's.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
  struct statvfs fs{};
  return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) == 0;
}

Result<void> replace_file(int package_fd, const std::filesystem::path& package_path,
                          const std::filesystem::path& target) {
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return os_failure("the program to update cannot be read", errno);
  // rename cannot cross file systems, hence the demand for one folder.
  if (package_path.parent_path() != target.parent_path()) {
    return fail(EngineErrorKind::Unavailable, "the update package is not beside the program");
  }
  // The mask drops the file type and keeps the mode bits: 0100755 becomes 0755.
  if (::fchmod(package_fd, st.st_mode & 07777) != 0) return os_failure("the update package cannot be made executable", errno);
  // The contents must be on disk before the name points to them, or a crash could leave a damaged
  // program.
  if (::fsync(package_fd) != 0) return os_failure("the update package cannot be flushed", errno);
  if (::rename(package_path.c_str(), target.c_str()) != 0) return os_failure("the program cannot be replaced", errno);
  // The rename itself must reach the disk too.
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the replacement has happened, so trouble with the folder is not reported as a failed
  // update.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

EngineError restart_into(const std::filesystem::path& program) {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are ended by NUL: "app\0-x\0" gives "app", then "-x" from position 4, and stops at
  // 7. Empty arguments are kept.
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    args.emplace_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // These pointers lead into `args`, which must not change before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return command_error(EngineErrorKind::Unavailable,
                       std::string("the updated program cannot be started: ") + std::strerror(errno));
}

}  // namespace orv::updater
