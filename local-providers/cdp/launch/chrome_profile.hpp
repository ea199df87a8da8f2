// The local browser's profile folders: one fresh folder per start, removed
// when its holder is dropped, and a sweep of the folders that earlier runs
// left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "local-providers/core/error.hpp"

namespace orv::cdp {

inline constexpr std::string_view kProfilePrefix = "orvesta-chrome-";
inline constexpr std::string_view kProfileNotMade = "the browser's profile folder could not be made";
// Older than this and holding no lock file, a left-behind folder is removed.
inline constexpr std::chrono::seconds kStaleProfileAge{86400};

// Holds one profile folder and removes it (one attempt, links inside never
// followed) when dropped, unless it was taken out first.
class ProfileFolder {
 public:
  ProfileFolder() = default;
  explicit ProfileFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ProfileFolder(const ProfileFolder&) = delete;
  ProfileFolder& operator=(const ProfileFolder&) = delete;
  ProfileFolder(ProfileFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ProfileFolder& operator=(ProfileFolder&& other) noexcept;
  ~ProfileFolder();

  const std::filesystem::path& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }
  // The path, which nothing removes any more.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// A new folder "orvesta-chrome-" + 6 random letters and digits in `root`,
// made 0700; a name that exists already is never reused. Fails with
// unavailable "the browser's profile folder could not be made".
Result<ProfileFolder> make_profile_folder(const std::filesystem::path& root);

// Removes from `root` every folder of ours that is more than a day old at
// `now`, is a real folder owned by this user (never a link), and holds
// neither "SingletonLock" nor "lockfile" (Chrome's lock is a dangling link,
// so they are looked up without following links). Every failure is ignored.
// Gives how many folders it removed.
std::size_t sweep_stale_profiles(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

}  // namespace orv::cdp
