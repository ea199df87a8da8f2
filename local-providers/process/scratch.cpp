/*
 * Makes a private folder for one run and removes it at the end unless its contents give a reason
 * to keep it. create_scratch_dir opens the root through open_scratch_root, makes a randomly named
 * folder below it and returns a ScratchDir that owns the folder. Its destructor and its move
 * assignment go through drop, which runs the keep check first and then remove_tree_no_follow. The
 * armed_ flag links these steps: it is set once the folder exists, and clearing it is how the
 * check forbids removal. The functions for the per-user temporary folder stand apart and share
 * checked_folder.
 */
#include "local-providers/process/scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "local-providers/core/utf8.hpp"
#include "local-providers/process/fd.hpp"
#include "local-providers/workspace/paths.hpp"

namespace orv::process {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A fast generator per thread (xorshift64*), seeded from the clock and the
// thread; reseeded from the system's random source after three collisions.
struct NameGenerator {
  std::uint64_t state;
  NameGenerator() {
    // Clock, thread and process id are mixed so that threads and processes starting together get
    // different name sequences. The names need not be secret, because mkdirat decides whether a
    // name is free.
    state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ULL) ^
            static_cast<std::uint64_t>(::getpid());
    // Zero is a fixed point of the shifts and xors in next: from there each result would be zero.
    if (state == 0) state = 1;
  }
  void reseed() {
    std::uint64_t seed = 0;
    // A failed or short read, or a zero seed, leaves the old state in place, so reseeding can't
    // break the generator.
    if (::getrandom(&seed, sizeof seed, 0) == sizeof seed && seed != 0) state = seed;
  }
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  std::string name() {
    std::string out(kScratchNamePrefix);
    // Six characters out of 62 give about 56.8 billion names, so a collision is rare, and
    // create_scratch_dir simply tries again.
    for (int i = 0; i < 6; ++i) out.push_back(kAlphabet[next() % kAlphabet.size()]);
    return out;
  }
};

thread_local NameGenerator generator;

// Matches ".git" in any ASCII case and with trailing dots or spaces, as some file systems treat
// those spellings as the same name. ".GIT. ." is trimmed to ".GIT" and matches; ".gitignore" fails
// on its length. A name that is not valid UTF-8 does not match.
bool is_git_name(std::string_view name) {
  if (!utf8::is_valid(name)) return false;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() != 4) return false;
  const char* git = ".git";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != git[i]) return false;
  }
  return true;
}

// Directory listing over an owned descriptor.
class DirList {
 public:
  // Takes over the descriptor in every case: closedir closes it after a successful fdopendir, and
  // it is closed here when that fails. A negative descriptor gives a list that is not ok, so
  // callers can pass an open call's result straight in.
  explicit DirList(int fd) noexcept : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (!dir_ && fd >= 0) ::close(fd);
  }
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;
  ~DirList() {
    if (dir_) ::closedir(dir_);
  }
  bool ok() const noexcept { return dir_ != nullptr; }
  // Still owned by the list, so it must not be closed by the caller or used after the list is
  // gone. Needs ok() to be true.
  int fd() const noexcept { return ::dirfd(dir_); }
  // Next entry name other than "." and ".."; none at the end. `error` is set
  // when the listing failed.
  std::optional<std::string> next(bool& error) {
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        error = errno != 0;
        return std::nullopt;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Copied because the entry's memory may be reused by the next readdir call.
      return std::string(name);
    }
  }

 private:
  DIR* dir_;
};

// A folder opened for listing without following a link. A program may have
// made a folder read-only or closed (mode 0): its owner opens it up again, or
// nothing inside could be checked or removed.
int open_listing(int parent, const char* name) noexcept {
  // O_PATH needs no permission on the folder itself, so even a folder of mode 0 can be held here
  // and then opened up.
  UniqueFd folder(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return -1;
  const int listing = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    // Listing alone is not enough: removing entries also needs write and search permission. A
    // folder with less than full owner rights takes the chmod path below.
    struct stat st{};
    if (::fstat(listing, &st) == 0 && (st.st_mode & S_IRWXU) == S_IRWXU) return listing;
    ::close(listing);
  }
  char self[64];
  // fchmod refuses an O_PATH descriptor, so the mode is changed through its /proc link, which
  // still names the folder opened above and not whatever now bears its name. The keep check lists
  // through this function too, so a folder that is kept can come out with mode 0700.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", folder.get());
  ::chmod(self, S_IRWXU);
  return ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void remove_entry(int parent, const char* name, int depth) noexcept {
  // Unlinking first handles files and links in one step, without asking for the type beforehand.
  // Only an error that can mean "this is a folder" leads further.
  if (::unlinkat(parent, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  // Bounds the recursion, which holds one open folder per level. Anything deeper stays, and so do
  // the folders above it.
  if (depth > 256) return;
  DirList list(open_listing(parent, name));
  if (!list.ok()) return;
  bool error = false;
  // Collect first: removing while reading can make readdir skip entries.
  std::vector<std::string> names;
  try {
    while (auto entry = list.next(error)) names.push_back(std::move(*entry));
  } catch (...) {
    return;
  }
  // Children are named relative to the open listing, so a path swapped during the removal can't
  // lead it elsewhere.
  for (const auto& child : names) remove_entry(list.fd(), child.c_str(), depth + 1);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

Result<fs::path> checked_folder(const fs::path& folder) {
  // An existing name is accepted at this point because the checks on the opened descriptor below
  // decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(EngineErrorKind::Sandbox, "the temporary folder is not safe to use");
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // Owner and type are read from the descriptor, so the folder that was checked is the one whose
  // mode is changed below.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(EngineErrorKind::Sandbox, "the temporary folder is not safe to use");
  }
  // Mode 0755 has 055 left after the mask and is narrowed to 0700; a folder at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail(EngineErrorKind::Sandbox, "the temporary folder is not safe to use");
  }
  return folder;
}


Result<fs::path> checked_user_folder(const fs::path& base) {
  return checked_folder(base / ("orvesta-desktop-" + std::to_string(::geteuid())));
}

}  // namespace

Result<fs::path> user_temp_folder_in(const fs::path& base) { return checked_user_folder(base); }

Result<fs::path> check_user_temp_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return fail(EngineErrorKind::Sandbox, "the temporary folder is not safe to use");
  return checked_folder(folder);
}


namespace {
fs::path temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp, so the result does not depend on the
  // current folder.
  return (tmpdir != nullptr && tmpdir[0] == '/') ? fs::path(tmpdir) : fs::path("/tmp");
}
}  // namespace

Result<fs::path> user_temp_folder() { return checked_user_folder(temp_base()); }

fs::path user_temp_folder_path() { return temp_base() / ("orvesta-desktop-" + std::to_string(::geteuid())); }

void remove_tree_no_follow(const fs::path& path) noexcept {
  try {
    // A bare name has no parent part and is taken relative to the current folder. Links in the
    // parent path are followed; only the last name and what lies below it are not.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return;
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    remove_entry(dir.get(), name.c_str(), 0);
  } catch (...) {
  }
}

namespace {

// The scratch root, opened: the folders that exist are taken as they are
// (the per-user temporary folder above was checked at set-up), the missing
// ones are made 0700 without following a link, and the root must be this
// user's own folder, not a link.
UniqueFd open_scratch_root(fs::path root) {
  std::error_code ec;
  if (root.is_relative()) {
    root = fs::current_path(ec) / root;
    if (ec) return {};
  }
  root = root.lexically_normal();
  std::vector<std::string> missing;
  fs::path existing = root;
  // Walks up to the nearest existing folder and notes the missing names on the way. For /tmp/a/b
  // with only /tmp present, missing becomes b, a, and the loop below makes them in reverse: a,
  // then b.
  while (::access(existing.c_str(), F_OK) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return {};
    missing.push_back(existing.filename().native());
    existing = existing.parent_path();
  }
  // With nothing missing this opens the root itself, which must not be a link. Otherwise it opens
  // a folder above the root, where a link is accepted.
  UniqueFd current(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (missing.empty() ? O_NOFOLLOW : 0)));
  if (!current) return {};
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->empty() || *it == "." || *it == "..") return {};
    // Another process may make the same folder at the same moment, so an existing name is fine as
    // long as the open below finds a real folder there.
    if (::mkdirat(current.get(), it->c_str(), 0700) != 0 && errno != EEXIST) return {};
    UniqueFd next(::openat(current.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    current = std::move(next);
  }
  struct stat st{};
  if (::fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return current;
}

}  // namespace

Result<ScratchDir> create_scratch_dir(const fs::path& root_in, ScratchLimits limits) {
  UniqueFd root_fd = open_scratch_root(root_in);
  if (!root_fd) return fail(EngineErrorKind::Sandbox, "the scratch root cannot be created");
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", root_fd.get());
  // The path is resolved from the open descriptor, so it names the folder that was just checked.
  auto root = canonical_path(link);
  if (!root) return fail(EngineErrorKind::Sandbox, "the scratch root cannot be created");
  ScratchDir dir;
  dir.limits_ = limits;
  bool made = false;
  std::string made_name;
  for (std::uint32_t attempt = 0; attempt < limits.attempts; ++attempt) {
    // Attempts count from zero, so this runs before the fourth name.
    if (attempt == 3) generator.reseed();
    std::string name = generator.name();
    if (::mkdirat(root_fd.get(), name.c_str(), 0700) == 0) {
      dir.created_ = *root / name;
      made_name = std::move(name);
      dir.armed_ = true;
      made = true;
      break;
    }
    // Only a taken name is worth another try; with errors such as a full disk a new name would not
    // help.
    if (errno != EEXIST && errno != EADDRINUSE) break;
  }
  if (!made) return fail(EngineErrorKind::Sandbox, "the scratch directory cannot be created");

  DirList list(::openat(root_fd.get(), made_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!list.ok()) return fail(EngineErrorKind::Sandbox, "the scratch directory vanished");
  bool error = false;
  // One entry is enough to refuse the folder. On this and the other failures after mkdirat, path_
  // is still empty, so drop skips the keep check and removes the folder by created_.
  if (list.next(error) || error) return fail(EngineErrorKind::Sandbox, "the scratch directory is not empty");
  auto canonical = canonical_path(dir.created_);
  if (!canonical) return fail(EngineErrorKind::Sandbox, "the scratch directory vanished");
  dir.path_ = std::move(*canonical);
  return dir;
}

std::optional<fs::path> scratch_dir_check_before_removal(ScratchDir& dir) {
  if (!dir.armed_) return std::nullopt;
  // Disarming is what keeps the folder: drop looks at armed_ afterwards and not at the returned
  // path.
  auto keep = [&dir]() -> std::optional<fs::path> {
    dir.armed_ = false;
    return dir.path_;
  };
  struct stat st{};
  if (::lstat(dir.path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return keep();
  }
  if (!S_ISDIR(st.st_mode)) return keep();  // a link or anything else

  try {
    struct Pending {
      fs::path folder;
      std::size_t depth;
    };
    std::vector<Pending> stack{{dir.path_, 0}};
    std::size_t count = 0;
    while (!stack.empty()) {
      Pending current = std::move(stack.back());
      stack.pop_back();
      DirList list(open_listing(AT_FDCWD, current.folder.c_str()));
      if (!list.ok()) return keep();
      bool error = false;
      while (auto name = list.next(error)) {
        // The count runs over the whole tree, not per folder: with the default limit 10000 entries
        // pass and the next one keeps the folder.
        if (++count > dir.limits_.max_entries) return keep();
        if (is_git_name(*name)) return keep();
        struct stat entry{};
        // Links are not followed, so a link to a folder counts as one entry and is not descended
        // into.
        if (::fstatat(list.fd(), name->c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return keep();
        if (S_ISDIR(entry.st_mode)) {
          if (current.depth + 1 > dir.limits_.max_depth) return keep();
          stack.push_back({current.folder / *name, current.depth + 1});
        }
      }
      if (error) return keep();
    }
  } catch (...) {
    return keep();
  }
  return std::nullopt;
}

// Taking armed_ away from the source leaves one owner, so the folder is not removed when the
// emptied object is destroyed.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::move(other.path_)),
      created_(std::move(other.created_)),
      armed_(std::exchange(other.armed_, false)),
      limits_(other.limits_) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is checked and removed, or kept, before its paths are overwritten.
    drop();
    path_ = std::move(other.path_);
    created_ = std::move(other.created_);
    armed_ = std::exchange(other.armed_, false);
    limits_ = other.limits_;
  }
  return *this;
}

void ScratchDir::drop() noexcept {
  if (!armed_) return;
  if (!path_.empty()) {
    try {
      // The result is ignored on purpose: a decision to keep shows as armed_ being false below.
      scratch_dir_check_before_removal(*this);
    } catch (...) {
      armed_ = false;
    }
  }
  if (armed_) remove_tree_no_follow(created_);
  armed_ = false;
}

ScratchDir::~ScratchDir() { drop(); }

}  // namespace orv::process
