/*
 * Tests folder listings and the git letters shown beside their entries. The parser and the letter
 * lookup are tried on fixed text, then list_folder on temporary folders opened without the
 * sandbox, where no git runs and names, order, kinds and refusals can be checked alone. The last
 * fixture uses a real repository: list_folder and git_status take their letters from one status
 * list kept in the folder's git_cache, so tests that count runs must keep using the same
 * OpenFolder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "local-providers/workspace/listing.hpp"
#include "tests/local-providers/workspace/git_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Keeps the listing's order, so a comparison with an expected vector checks sorting as well as
// content.
std::vector<std::string> names(const Listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

// The pointer leads into the listing passed in and is valid as long as that listing lives
// unchanged. A name that is not listed gives null.
const ListingEntry* entry(const Listing& l, std::string_view name) {
  for (const auto& e : l.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(GitStatusParse, LettersOfEachRecord) {
  using namespace std::string_literals;
  // The s suffix builds the string with its full length; from a plain literal it would end at the
  // first NUL. A rename is followed by its old path as a field of its own, which must be consumed
  // with it: otherwise old.c would be read as a record.
  const std::string output = "?? build/\0 M src/a.c\0R  new.c\0old.c\0A  added\0 D gone\0!! ignored\0D  staged-gone\0"
                             "MM both\0?D odd\0xy\0 M .env\0"s;
  // The second status letter wins unless it is a space, so "?D" gives D and " M" gives M, while "D
  // " falls back to its first. The ignored record and the too short "xy" leave nothing. The flag
  // is set for .env alone.
  const std::vector<GitStatusEntry> expected = {{"build/", '?', false}, {"src/a.c", 'M', false}, {"new.c", 'R', false},
                                                {"added", 'A', false},  {"gone", 'D', false},    {"staged-gone", 'D', false},
                                                {"both", 'M', false},   {"odd", 'D', false},     {".env", 'M', true}};
  EXPECT_EQ(parse_git_status(output), expected);
  // Paths that are not UTF-8 and empty paths are skipped; the 1001st is dropped.
  EXPECT_TRUE(parse_git_status("?? \xff\0 M \0"s).empty());
  std::string many;
  // Adding '\0' as a character appends the terminator; as a string literal it would append
  // nothing.
  for (int i = 0; i < 1001; ++i) many += "?? f" + std::to_string(i) + '\0';
  EXPECT_EQ(parse_git_status(many).size(), 1000u);
}

TEST(GitStatusParse, LetterOfAnEntry) {
  // A folder takes the letter of its own record or of one below it, and a path below an untracked
  // folder takes that folder's. The two lib records differ by the slash alone, so the lookup has
  // to know whether the entry is a folder. "srcx" gets none: a prefix counts only up to a slash.
  const std::vector<GitStatusEntry> status = {{"build/", '?', false}, {"src/deep/a.c", 'M', false}, {"lib/", 'A', false},
                                              {"lib", 'D', false}};
  struct Case {
    std::string_view path;
    bool folder;
    std::optional<char> letter;
  };
  const Case cases[] = {
      {"build", true, '?'},          {"build/x/y.o", false, '?'}, {"src", true, 'M'},  {"src/deep", true, 'M'},
      {"src/deep/a.c", false, 'M'},  {"src", false, std::nullopt}, {"lib", true, 'A'},  {"lib", false, 'D'},
      {"srcx", true, std::nullopt},  {"other", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_letter_for(status, c.path, c.folder), c.letter) << c.path;
}

TEST(Listing, HiddenNamesAreNeitherShownNorCounted) {
  // Names with a special meaning on Windows are hidden on this platform too, as are control
  // characters, a final dot and .git in either case.
  for (std::string_view name : {".git", ".GIT", "nul", "con.txt", "a:b", "a\\b", "x\x7f", "tab\t", "dot."}) {
    EXPECT_FALSE(shown_entry_name(name).has_value()) << name;
  }
  EXPECT_EQ(shown_entry_name("Проект"), "Проект");

  TempFolder temp;
  // Exactly 500 files can be shown, next to four hidden names. If hidden names counted, the first
  // listing would already be truncated; the 501st file is what sets the flag, and the number of
  // entries stays at 500.
  for (int i = 0; i < 500; ++i) temp.write("f" + std::to_string(i), "");
  temp.folder(".git");
  temp.write("nul", "");
  temp.write("a:b", "");
  temp.write("bad\xff", "");
  const auto folder = testing::open_folder_at(temp.path(), false);
  auto full = list_folder(folder, "");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->entries.size(), 500u);
  EXPECT_FALSE(full->truncated);
  temp.write("f500", "");
  auto over = list_folder(folder, "");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->entries.size(), 500u);
  EXPECT_TRUE(over->truncated);
}

TEST(Listing, FoldersFirstThenNamesIgnoringCase) {
  TempFolder temp;
  temp.write("B", "bb");
  temp.write("a", "");
  temp.write("c", "");
  temp.folder("z");
  temp.write("Ä", "");
  temp.write("ab", "");
  auto l = list_folder(testing::open_folder_at(temp.path(), false), "");
  ASSERT_TRUE(l.has_value());
  // Case is ignored, so "ab" comes before "B", where a plain byte order would put "B" first. "Ä"
  // follows the ASCII names, and the folder "z" leads although its name would sort near the end.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"z", "a", "ab", "B", "c", "Ä"}));
  EXPECT_EQ(l->path, "");
  EXPECT_EQ(entry(*l, "B")->path, "B");
  EXPECT_EQ(entry(*l, "B")->size_bytes, 2u);
  EXPECT_EQ(entry(*l, "z")->size_bytes, std::nullopt);
}

TEST(Listing, KindsLinksSecretsAndErrors) {
  TempFolder temp;
  TempFolder outside;
  temp.write("sub/id_rsa.pub", "k");
  temp.write("sub/plain.txt", "t");
  temp.folder("sub/inner");
  fs::create_directory_symlink(temp / "sub/inner", temp / "sub/to-inner");
  fs::create_directory_symlink(outside.path(), temp / "sub/to-outside");
  fs::create_symlink(temp / "sub/plain.txt", temp / "sub/to-file");
  fs::create_symlink(temp / "missing", temp / "sub/dangling");
  // A plain open of a pipe for reading waits for a writer, so a listing that opened its entries
  // that way would hang here.
  ASSERT_EQ(::mkfifo((temp / "sub/pipe").c_str(), 0600), 0);
  const auto folder = testing::open_folder_at(temp.path(), false);
  auto l = list_folder(folder, "sub");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->path, "sub");
  // A link to a folder inside the root sorts with the folders, while the one leading outside sorts
  // with the files, since its kind is Other.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"inner", "to-inner", "dangling", "id_rsa.pub", "pipe", "plain.txt",
                                                 "to-file", "to-outside"}));
  struct Want {
    std::string_view name;
    EntryKind kind;
    bool link;
    std::optional<std::uint64_t> size;
    bool sensitive;
  };
  // Kind and size are those of a link's target as long as it stays inside the folder: to-file has
  // the one byte of plain.txt. Links that lead outside or nowhere are still listed, as Other and
  // without a size. The key file is flagged by its name, as its content is a single letter.
  const Want wants[] = {{"inner", EntryKind::Dir, false, std::nullopt, false},
                        {"to-inner", EntryKind::Dir, true, std::nullopt, false},
                        {"to-outside", EntryKind::Other, true, std::nullopt, false},
                        {"to-file", EntryKind::File, true, 1, false},
                        {"dangling", EntryKind::Other, true, std::nullopt, false},
                        {"pipe", EntryKind::Other, false, std::nullopt, false},
                        {"id_rsa.pub", EntryKind::File, false, 1, true}};
  for (const auto& w : wants) {
    const ListingEntry* e = entry(*l, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(e->kind, w.kind) << w.name;
    EXPECT_EQ(e->link, w.link) << w.name;
    EXPECT_EQ(e->size_bytes, w.size) << w.name;
    EXPECT_EQ(e->sensitive, w.sensitive) << w.name;
    EXPECT_EQ(e->path, "sub/" + std::string(w.name));
    EXPECT_EQ(e->git, std::nullopt);
  }
  struct Refusal {
    std::string_view path;
    std::string_view message;
  };
  // The link shown in the listing above still cannot be listed itself. No .git exists in this
  // folder, yet the message is not the one for a missing path, so the name is refused whether or
  // not it is there.
  const Refusal refusals[] = {{"sub/plain.txt", kNotAFolder},
                              {"sub/to-outside", "this path leads out of the folder"},
                              {"nothing", "no such file or folder"},
                              {".git", "this path is not allowed"}};
  for (const auto& r : refusals) {
    auto refused = list_folder(folder, r.path);
    ASSERT_FALSE(refused.has_value()) << r.path;
    EXPECT_EQ(refused.error().message, r.message) << r.path;
  }
}

class GitListing : public ::testing::Test {
 protected:
  // The commit comes first so that the later steps show up as changes: an unstaged edit two levels
  // down, an untracked folder, a staged rename and a staged deletion. The renamed file keeps its
  // content, which lets git pair the two names and report R.
  void SetUp() override {
    testing::git_init(temp.path());
    temp.write("src/lib/a.c", "a\n");
    temp.write("src/keep.c", "k\n");
    temp.write("old.c", "o\n");
    temp.write("gone.c", "g\n");
    testing::git_commit_all(temp.path());
    temp.write("src/lib/a.c", "changed\n");
    temp.write("build/out/x.o", "x");
    testing::sh(temp.path(), "git mv old.c new.c && git rm -q gone.c");
    options.scratch_root = scratch.path();
  }
  TempFolder temp;
  TempFolder scratch;
  GitRunnerOptions options;
};

TEST_F(GitListing, LettersFromRealGit) {
  const auto folder = testing::open_folder_at(temp.path());
  auto root = list_folder(folder, "", options);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(names(*root), (std::vector<std::string>{"build", "src", "new.c"}));
  // Git reports the untracked folder as the single record "build/", and both the folder here and
  // x.o inside it take their letter from that.
  EXPECT_EQ(entry(*root, "build")->git, '?');
  EXPECT_EQ(entry(*root, "src")->git, 'M');
  EXPECT_EQ(entry(*root, "new.c")->git, 'R');
  auto inside = list_folder(folder, "build/out", options);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(entry(*inside, "x.o")->git, '?');
  auto src = list_folder(folder, "src", options);
  ASSERT_TRUE(src.has_value());
  // A tracked file without changes has no letter, even though its parent folder shows M for the
  // edit in lib.
  EXPECT_EQ(entry(*src, "keep.c")->git, std::nullopt);
  EXPECT_EQ(entry(*src, "lib")->git, 'M');
  auto status = git_status(folder, options);
  ASSERT_TRUE(status);
  // The order is git's own: tracked changes by path, then untracked ones. The deleted file appears
  // here but not in the listing, which shows what is on disk.
  EXPECT_EQ(*status, (std::vector<GitStatusEntry>{{"gone.c", 'D', false}, {"new.c", 'R', false},
                                                  {"src/lib/a.c", 'M', false}, {"build/", '?', false}}));
}

TEST_F(GitListing, OneGitRunServesTwoSeconds) {
  // All the calls must share this one object, because the cached list and its run counter are
  // reached through it.
  const auto folder = testing::open_folder_at(temp.path());
  // Two listings at once and one after: one run.
  auto first = std::async(std::launch::async, [&] { return list_folder(folder, "", options); });
  auto second = std::async(std::launch::async, [&] { return list_folder(folder, "src", options); });
  // Both results are waited for before the third listing, so that one has to be served from the
  // stored list.
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  ASSERT_TRUE(list_folder(folder, "", options).has_value());
  EXPECT_EQ(folder.git_cache->runs, 1u);
  // Once the list is older than the bound, the next call runs git again and
  // sees the new state.
  temp.write("fresh", "");
  // A maximum age of zero makes the stored list too old at once, which spares the test a real
  // wait.
  auto later = git_status(folder, options, std::chrono::steady_clock::duration::zero());
  ASSERT_TRUE(later);
  EXPECT_EQ(folder.git_cache->runs, 2u);
  // Untracked paths close git's list in sorted order, so "fresh" follows "build/".
  EXPECT_EQ(later->back().path, "fresh");
}

TEST_F(GitListing, WithoutGitTheListingHasNoLetters) {
  for (bool confined : {false, true}) {
    // Two separate reasons for having no git: the unconfined round opens the repository's root
    // without a sandbox, and the confined one opens src, which is not the root of a repository.
    // The listing itself must succeed in both.
    const auto folder = testing::open_folder_at(confined ? temp.path() / "src" : temp.path(), confined);
    auto l = list_folder(folder, "", options);
    ASSERT_TRUE(l.has_value());
    // Without this check an empty listing would pass, as the loop after it would have nothing to
    // test.
    EXPECT_FALSE(l->entries.empty());
    for (const auto& e : l->entries) EXPECT_EQ(e.git, std::nullopt) << e.name;
  }
}

}  // namespace
}  // namespace orv::workspace
