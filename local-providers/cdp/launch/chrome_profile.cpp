/*
 * Creates, owns and clears away throwaway browser profile folders under a root the caller chooses.
 * A new folder is handed out inside a ProfileFolder, whose non-empty path means that the folder
 * still has to be removed. Folders whose holder never ran its destructor are left to the sweep,
 * which finds them by the same name prefix, so maker and sweep must keep sharing it.
 */
#include "local-providers/cdp/launch/chrome_profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>

#include <openssl/rand.h>

#include "local-providers/process/scratch.hpp"

namespace orv::cdp {

namespace fs = std::filesystem;

// The folder held so far is removed before the other path is taken, since nothing would remember
// it afterwards. Without the self check, assigning a holder to itself would delete the folder it
// still names.
ProfileFolder& ProfileFolder::operator=(ProfileFolder&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) process::remove_tree_no_follow(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ProfileFolder::~ProfileFolder() {
  if (!path_.empty()) process::remove_tree_no_follow(path_);
}

Result<ProfileFolder> make_profile_folder(const fs::path& root) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only a taken name is worth another try. A missing root or a denied mkdir would fail the same
  // way again, so any other error leaves the loop at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) break;
    std::string name(kProfilePrefix);
    // 62 does not divide 256; the slight bias does not matter for a name.
    for (unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
    const fs::path path = root / name;
    if (::mkdir(path.c_str(), 0700) == 0) return ProfileFolder(path);
    if (errno != EEXIST) break;
  }
  return fail(EngineErrorKind::Unavailable, kProfileNotMade);
}

namespace {

bool exists_no_follow(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::size_t sweep_stale_profiles(const fs::path& root, std::chrono::system_clock::time_point now) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  // closedir also closes the descriptor the listing was built on, so it gets a duplicate and
  // root_fd stays usable for the lookups by name.
  DIR* listing = ::fdopendir(::dup(root_fd));
  if (!listing) {
    ::close(root_fd);
    return 0;
  }
  const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kProfilePrefix)) continue;
    struct stat st {};
    if (::fstatat(root_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto written = static_cast<long long>(st.st_mtim.tv_sec);
    // A folder dated in the future is kept. At exactly 86400 seconds of age it stays, at 86401 it
    // may go.
    if (written > now_seconds || now_seconds - written <= kStaleProfileAge.count()) continue;
    // The lock files are looked up through this descriptor. If the entry has become a link since
    // the check above, O_NOFOLLOW makes the open fail and the entry is left alone.
    const int dir = ::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) continue;
    const bool locked = exists_no_follow(dir, "SingletonLock") || exists_no_follow(dir, "lockfile");
    ::close(dir);
    if (locked) continue;
    process::remove_tree_no_follow(root / std::string(name));
    // The removal reports nothing that is used here, so a folder counts only once its name is
    // really gone; a partly emptied one does not.
    struct stat after {};
    if (::fstatat(root_fd, entry->d_name, &after, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) ++removed;
  }
  ::closedir(listing);
  ::close(root_fd);
  return removed;
}

}  // namespace orv::cdp
