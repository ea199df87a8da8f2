// Scratch folders: creation, the check before removal, removal that never
// follows a link.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "local-providers/process/scratch.hpp"
#include "tests/process/helpers.hpp"

namespace orv::process::test {
namespace {

namespace fs = std::filesystem;

// Every test works below its own fresh root, which is removed afterwards. This also clears away
// the scratch folders that a test expects to be kept.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fresh_folder("scratch"); }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code reports a failure instead of throwing out of the teardown.
    fs::remove_all(root_, ec);
  }
  // The root below `root_` does not exist at the first call, so creating a scratch folder also
  // creates its root. Ownership moves to the caller, and the folder's removal is tried when that
  // object goes away.
  ScratchDir make() {
    auto dir = create_scratch_dir(root_ / "orvesta-desktop-turns");
    EXPECT_TRUE(dir);
    return std::move(*dir);
  }
  fs::path root_;
};

TEST_F(Scratch, ConcurrentCreationsAreDistinctAndEmpty) {
  constexpr int kThreads = 8, kEach = 16;
  std::vector<std::vector<ScratchDir>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto dir = create_scratch_dir(root_ / "orvesta-desktop-turns");
        // Each thread appends only to its own list and the outer vector keeps its size, so no lock
        // is needed. A failed creation is skipped here and shows up as a missing path in the count
        // below.
        if (dir) made[t].push_back(std::move(*dir));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> paths;
  for (auto& list : made) {
    for (auto& d : list) {
      const std::string name = d.path().filename();
      EXPECT_EQ(name.rfind("orvesta-turn-", 0), 0u);
      // The prefix has 13 characters and six more make the name distinct.
      EXPECT_EQ(name.size(), 13u + 6u);
      EXPECT_TRUE(fs::is_empty(d.path()));
      // The comparison is exact: the owner has all rights, and group and others have none.
      EXPECT_EQ(fs::status(d.path()).permissions() & fs::perms::all, fs::perms::owner_all);
      paths.insert(d.path());
    }
  }
  // 8 threads times 16 folders must give 128 different paths; a name handed out twice would shrink
  // the set.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
  // Dropping the owners removes their folders, while the shared root stays and must be empty.
  made.clear();
  EXPECT_TRUE(fs::is_empty(root_ / "orvesta-desktop-turns"));
}

TEST_F(Scratch, RelativeRootIsMadeBelowTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto dir = create_scratch_dir("rel/turns");
  // The current folder belongs to the whole process, so it is put back before an assertion can end
  // the test.
  fs::current_path(before);
  ASSERT_TRUE(dir);
  // The returned path is absolute and resolved, so it still holds after the current folder has
  // changed.
  EXPECT_EQ(dir->path().parent_path(), fs::canonical(root_ / "rel/turns"));
}

TEST_F(Scratch, EntryCountDecidesRemoval) {
  // Files and folders at any depth count together.
  for (const std::size_t entries : {std::size_t{10000}, std::size_t{10001}}) {
    ScratchDir dir = make();
    const fs::path path = dir.path();
    fs::create_directories(path / "a" / "b");
    // Counting starts at 2 because `a` and `a/b` are already two entries. For 10000 the loop
    // writes 9998 files, odd numbers into `a` and even ones into `a/b`; one entry more passes the
    // limit.
    for (std::size_t i = 2; i < entries; ++i) write_file(path / (i % 2 ? "a" : "a/b") / std::to_string(i), "");
    // The check gives the path of a folder that will be kept and nothing for one that may go. It
    // has to run before the object is moved into the block below, where the removal takes place.
    const auto kept = scratch_dir_check_before_removal(dir);
    { ScratchDir dropped = std::move(dir); }
    EXPECT_EQ(kept.has_value(), entries == 10001) << entries;
    EXPECT_EQ(fs::exists(path), entries == 10001) << entries;
  }
}

TEST_F(Scratch, FiftySmallFilesAreRemoved) {
  fs::path path;
  {
    ScratchDir dir = make();
    path = dir.path();
    for (int i = 0; i < 50; ++i) write_file(path / ("f" + std::to_string(i)), "data");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Scratch, GitFoldersKeepTheScratchFolder) {
  // Letter case and trailing dots or spaces do not hide a git folder, and it counts at any of the
  // depths tried here.
  for (const char* where : {".git", ".GIT. ", "x/y/z/.Git..", "deep/.git"}) {
    fs::path path;
    {
      ScratchDir dir = make();
      path = dir.path();
      fs::create_directories(path / where);
    }
    EXPECT_TRUE(fs::exists(path / where)) << where;
  }
  fs::path path;
  {
    ScratchDir dir = make();
    path = dir.path();
    // Names that merely resemble `.git` must not keep the folder.
    fs::create_directories(path / ".gitx");
    fs::create_directories(path / "git");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Scratch, DepthLimit) {
  // Sixty-four nested levels are still removed; the sixty-fifth makes the whole tree stay.
  for (const int depth : {64, 65}) {
    fs::path path;
    {
      ScratchDir dir = make();
      path = dir.path();
      fs::path p = path;
      for (int i = 0; i < depth; ++i) p /= "d";
      fs::create_directories(p);
    }
    EXPECT_EQ(fs::exists(path), depth == 65) << depth;
  }
}

TEST_F(Scratch, AFolderSwappedForALinkIsKeptAndItsTargetUntouched) {
  const fs::path target = root_ / "target";
  fs::create_directories(target);
  write_file(target / "precious", "keep");
  fs::path path;
  {
    ScratchDir dir = make();
    path = dir.path();
    // The plain remove works because the new folder is empty. The owner object still holds the old
    // path, which now leads to a link.
    fs::remove(path);
    fs::create_directory_symlink(target, path);
    EXPECT_EQ(scratch_dir_check_before_removal(dir), path);
  }
  // The end of the block has tried the removal by now: the link itself must survive, as well as
  // the file behind it.
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::exists(target / "precious"));
}

TEST_F(Scratch, LinksInsideAreRemovedAsLinks) {
  const fs::path target = root_ / "elsewhere";
  fs::create_directories(target / "sub");
  write_file(target / "sub" / "precious", "keep");
  fs::path path;
  {
    ScratchDir dir = make();
    path = dir.path();
    // One link leads to a folder and one to a file, both outside the scratch folder. Removal must
    // unlink them without descending, or `precious` would be lost.
    fs::create_directory_symlink(target, path / "link");
    fs::create_symlink(target / "sub" / "precious", path / "file-link");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(target / "sub" / "precious"));
}

TEST_F(Scratch, AFolderDeletedByOthersGivesNone) {
  ScratchDir dir = make();
  fs::remove(dir.path());
  // Nothing is left to keep, so the answer is the same as for a folder that may be removed.
  EXPECT_EQ(scratch_dir_check_before_removal(dir), std::nullopt);
}

TEST_F(Scratch, RootThatCannotBeMade) {
  // A regular file stands where a parent folder is needed, so the root cannot be made whatever
  // rights the user has.
  write_file(root_ / "file", "");
  auto dir = create_scratch_dir(root_ / "file" / "turns");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "the scratch root cannot be created");
  EXPECT_EQ(dir.error().kind, EngineErrorKind::Sandbox);
}

TEST_F(Scratch, UserTempFolderIsPrivateAndChecked) {
  auto folder = user_temp_folder_in(root_);
  ASSERT_TRUE(folder);
  struct stat st{};
  // `lstat` looks at the entry itself, so a link in the folder's place could not pass with the
  // mode of its target.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A loosened folder is closed again; a link in its place is refused.
  ::chmod(folder->c_str(), 0777);
  ASSERT_TRUE(user_temp_folder_in(root_));
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(*folder);
  fs::create_directories(root_ / "other");
  fs::create_directory_symlink(root_ / "other", *folder);
  auto refused = user_temp_folder_in(root_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the temporary folder is not safe to use");
  // Someone else's folder is refused as well.
  fs::remove(*folder);
  fs::create_directory(*folder);
  // Giving a folder away needs root's rights, so the test fails at this line when run as an
  // ordinary user.
  ASSERT_EQ(::chown(folder->c_str(), 65534, 65534), 0);
  EXPECT_FALSE(user_temp_folder_in(root_));
}

// A scratch root is this user's own folder: one that another user made (or a
// link in its place) is refused, and the missing parts are made 0700 without
// following a link.
TEST_F(Scratch, ScratchRootsAreTheUsersOwnFolders) {
  fs::create_directories(root_ / "theirs");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), 65534, 65534), 0);
  fs::create_directories(root_ / "mine");
  fs::create_directory_symlink(root_ / "mine", root_ / "link");
  for (const fs::path& bad : {root_ / "theirs", root_ / "link"}) {
    auto dir = create_scratch_dir(bad);
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().message, "the scratch root cannot be created");
  }
  // The refusal through the link must come before anything is created in the folder it leads to.
  EXPECT_TRUE(fs::is_empty(root_ / "mine"));
  // Both `new` and `turns` are missing, so the call has to make more than one level.
  auto made = create_scratch_dir(root_ / "new" / "turns");
  ASSERT_TRUE(made);
  struct stat st{};
  ASSERT_EQ(::lstat((root_ / "new" / "turns").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A program may leave read-only or closed folders in its scratch folder; the
// removal opens them up again (as the ordinary user that owns them: root
// would remove them anyway).
TEST_F(Scratch, ReadOnlyFoldersInsideAreRemovedToo) {
  // The child gives up root's rights and could not create anything below a root folder that it
  // does not own.
  ASSERT_EQ(::chown(root_.c_str(), 65534, 65534), 0);
  // Dropping the user cannot be undone in the process, so it happens in a child. The parent keeps
  // its rights for the teardown and the later tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: after `setuid` the process would no longer have the right to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    fs::path made;
    {
      auto dir = create_scratch_dir(root_ / "turns");
      // `_exit` ends the child without running the test program's exit handlers, and the code is
      // the only result that reaches the parent.
      if (!dir) ::_exit(3);
      made = dir->path();
      std::error_code ec;
      fs::create_directories(made / "ro" / "closed", ec);
      // The files have to be written before the modes are tightened: 0500 refuses new entries to
      // the owner, and mode 0 refuses even the lookup.
      write_file(made / "ro" / "file", "x");
      write_file(made / "ro" / "closed" / "file", "x");
      ::chmod((made / "ro" / "closed").c_str(), 0);
      ::chmod((made / "ro").c_str(), 0500);
    }
    ::_exit(::access(made.c_str(), F_OK) != 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no user switch, 3: no scratch folder, 4: the tree was left behind";
}

}  // namespace
}  // namespace orv::process::test
