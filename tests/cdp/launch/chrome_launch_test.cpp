/*
 * Checks what surrounds a Chrome start: choosing the program, building its arguments and
 * environment, and making, keeping and sweeping its profile folders. No browser is run; small
 * scripts stand in for the program, and the argument and environment checks are plain comparisons
 * of lists. The other tests work on real files inside a temporary folder of their own, which is
 * deleted when the test ends. Profile folders live as long as the object that holds them unless
 * released, and the sweep handles those left behind, judging them by name, age and lock.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "local-providers/cdp/launch/chrome_program.hpp"
#include "local-providers/cdp/launch/chrome_profile.hpp"

namespace orv::cdp {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern must be a writable
    // string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "cdp-launch-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary stream closes at the end of its statement, so the text is on disk before the
// permissions change. They are set outright and do not depend on the umask.
void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

constexpr auto kExec = fs::perms::owner_all;
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Each candidate before the link is unusable for one reason: missing, not executable, a folder, or
// a script that only starts the snap package. The plain program comes last, so finding the link
// proves that order decides.
TEST(FindChrome, FirstUsableCandidateWins) {
  TempDir t;
  const fs::path dir = t.path();
  write_file(dir / "not-executable", "#!/bin/sh\n", kNoExec);
  fs::create_directory(dir / "a-folder");
  write_file(dir / "snap-launcher", "#!/bin/sh\nexec /snap/bin/chromium \"$@\"\n", kExec);
  write_file(dir / "chrome", "#!/bin/sh\n", kExec);
  fs::create_symlink(dir / "chrome", dir / "link-to-chrome");

  ChromeSearch search;
  search.fixed = {dir / "missing", dir / "not-executable", dir / "a-folder", dir / "snap-launcher",
                  dir / "link-to-chrome", dir / "chrome"};
  search.search_path = "";
  auto found = find_chrome(search);
  ASSERT_TRUE(found) << found.error().message;
  // The path returned is the link itself, not the file it leads to.
  EXPECT_EQ(*found, dir / "link-to-chrome") << "links are followed to a regular file";

  // Then the search path, in order, names in order, relative entries skipped.
  fs::create_directories(dir / "p1");
  fs::create_directories(dir / "p2");
  write_file(dir / "p2" / "chromium", "#!/bin/sh\n", kExec);
  write_file(dir / "p2" / "google-chrome", "#!/bin/sh\n", kExec);
  search.fixed = {dir / "missing"};
  // The search path holds a relative entry, an empty one between the two colons, the empty folder
  // p1 and then p2. Only p2 has programs, and there "google-chrome" wins over "chromium" although
  // it was written later.
  search.search_path = "relative/bin::" + (dir / "p1").string() + ":" + (dir / "p2").string();
  found = find_chrome(search);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "p2" / "google-chrome");

  search.search_path = (dir / "p1").string();
  auto none = find_chrome(search);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, EngineErrorKind::Unavailable);
  EXPECT_EQ(none.error().message, kChromeNotInstalled);
}

TEST(ChromeStart, ArgumentsAndEnvironment) {
  const std::vector<std::string> user = {"--user-data-dir=/tmp/orvesta-chrome-abc123",
                                         "--remote-debugging-pipe",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-sync",
                                         "--password-store=basic",
                                         "--new-window",
                                         "about:blank"};
  EXPECT_EQ(chrome_arguments("/tmp/orvesta-chrome-abc123", false), user);
  auto root = chrome_arguments("/tmp/orvesta-chrome-abc123", true);
  // The flag for root adds exactly one argument. It goes in at index 6, ahead of "--new-window",
  // so the page to open stays last.
  ASSERT_EQ(root.size(), user.size() + 1);
  EXPECT_EQ(root[6], "--no-sandbox");
  EXPECT_EQ(root.back(), "about:blank");

  // Names that start with "ORVESTA_" are dropped, even the bare prefix with an empty value, and so
  // is "SSLKEYLOGFILE". Matching is case-sensitive, so the lower-case names stay, and the order of
  // the rest is kept.
  const EnvList env = {{"PATH", "/usr/bin"},          {"ORVESTA_TOKEN", "x"}, {"orvesta_lower", "kept"},
                       {"SSLKEYLOGFILE", "/tmp/k"},   {"sslkeylogfile", "kept"}, {"ORVESTA_", ""},
                       {"DISPLAY", ":1"}};
  const EnvList expected = {{"PATH", "/usr/bin"}, {"orvesta_lower", "kept"}, {"sslkeylogfile", "kept"}, {"DISPLAY", ":1"}};
  EXPECT_EQ(chrome_environment(env), expected);
}

// The inner block ends the life of both holders: the first still owns its folder and removes it,
// the second has released its own.
TEST(ChromeProfile, MadePrivateAndRemovedWithItsHolder) {
  TempDir t;
  fs::path kept;
  {
    auto first = make_profile_folder(t.path());
    ASSERT_TRUE(first) << first.error().message;
    auto second = make_profile_folder(t.path());
    ASSERT_TRUE(second);
    EXPECT_NE(first->path(), second->path());
    const std::string name = first->path().filename().string();
    ASSERT_EQ(name.size(), kProfilePrefix.size() + 6);
    EXPECT_TRUE(name.starts_with(kProfilePrefix));
    for (char c : name.substr(kProfilePrefix.size())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(first->path().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Chrome's lock is a dangling link; removal must not follow it.
    fs::create_symlink(t.path() / "outside-target", first->path() / "SingletonLock");
    std::ofstream(t.path() / "outside-target") << "keep";
    kept = second->release();
  }
  EXPECT_TRUE(fs::exists(kept)) << "a released folder stays";
  EXPECT_TRUE(fs::exists(t.path() / "outside-target"));
  std::size_t left = 0;
  // Each match adds 1, and only the released folder should be left. The link's target lacks the
  // prefix and is not counted.
  for (const auto& e : fs::directory_iterator(t.path())) left += e.path().filename().string().starts_with(kProfilePrefix);
  EXPECT_EQ(left, 1u);

  // Missing parent folders are not created; the call is refused.
  auto refused = make_profile_folder(t.path() / "no" / "such" / "root");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kProfileNotMade);
}

// Sets both times of the entry to a whole second. AT_SYMLINK_NOFOLLOW ages a link itself instead
// of what it points to, which the linked entry below needs.
void set_age(const fs::path& path, std::chrono::system_clock::time_point now, long long seconds_old) {
  const auto when = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - seconds_old;
  timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ChromeProfile, SweepRemovesOnlyOldUnlockedFoldersOfOurs) {
  TempDir t;
  const fs::path root = t.path();
  const auto now = std::chrono::system_clock::now();
  struct Entry {
    const char* name;
    long long age;
    const char* lock;  // nullptr, "SingletonLock" (a dangling link) or "lockfile"
    bool removed;
  };
  // The limit is one day, 86400 seconds, and only older folders go: 86400 stays and 86401 is
  // removed. A time in the future counts as not old, and either kind of lock protects a folder of
  // any age here.
  const Entry entries[] = {
      {"orvesta-chrome-exact1", 86400, nullptr, false},
      {"orvesta-chrome-older1", 86401, nullptr, true},
      {"orvesta-chrome-future", -60, nullptr, false},
      {"orvesta-chrome-young1", 10, nullptr, false},
      {"orvesta-chrome-locked", 200000, "SingletonLock", false},
      {"orvesta-chrome-lockfl", 200000, "lockfile", false},
      {"other-old-folder", 200000, nullptr, false},
  };
  for (const auto& e : entries) {
    fs::create_directory(root / e.name);
    std::ofstream(root / e.name / "Preferences") << "{}";
    if (e.lock && std::string_view(e.lock) == "SingletonLock") {
      // The target does not exist, so a check that follows links would report no lock; the link
      // itself must be looked at.
      fs::create_symlink("host-12345", root / e.name / e.lock);
    } else if (e.lock) {
      std::ofstream(root / e.name / e.lock) << "";
    }
    // The age is set last, because creating files inside a folder renews its modification time.
    set_age(root / e.name, now, e.age);
  }
  // A link named like ours, to an old folder elsewhere: neither followed nor removed.
  fs::create_directory(root / "elsewhere");
  std::ofstream(root / "elsewhere" / "precious") << "x";
  set_age(root / "elsewhere", now, 200000);
  fs::create_symlink(root / "elsewhere", root / "orvesta-chrome-linked");
  set_age(root / "orvesta-chrome-linked", now, 200000);
  // A plain file named like ours stays.
  std::ofstream(root / "orvesta-chrome-a-file") << "";
  set_age(root / "orvesta-chrome-a-file", now, 200000);

  // Of all these entries only "orvesta-chrome-older1" meets every condition, hence a count of 1.
  EXPECT_EQ(sweep_stale_profiles(root, now), 1u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(root / "orvesta-chrome-linked"));
  EXPECT_TRUE(fs::exists(root / "elsewhere" / "precious"));
  EXPECT_TRUE(fs::exists(root / "orvesta-chrome-a-file"));
  // A root that does not exist counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_stale_profiles(root / "missing", now), 0u);
}

}  // namespace
}  // namespace orv::cdp
