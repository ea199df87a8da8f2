/*
 * Checks lexical prefix matching and link resolution separately: path_starts_with is tried on
 * plain strings in a table, where ".." stays unresolved, while canonical_path runs against real
 * folders and a link made below the test build tree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local-providers/workspace/paths.hpp"
#include "tests/process/helpers.hpp"

namespace orv {
namespace {

TEST(Paths, StartsWithComparesComponentsExactly) {
  struct Case {
    const char* path;
    const char* prefix;
    bool expected;
  };
  // An empty prefix has no components and so matches. "Workshop" begins with the letters of "Work"
  // but is a different component, and the 0xff rows show that names need not be valid UTF-8.
  const Case cases[] = {
      {"/home/u/Work/x", "/home/u/Work", true},
      {"/home/u/Work", "/home/u/Work", true},
      {"/home/u/Work", "", true},
      {"/home/u/WORK", "/home/u/Work", false},  // Linux names are case-sensitive
      {"/home/u/Workshop", "/home/u/Work", false},
      {"/home/u", "/home/u/Work", false},
      {"/home//u/./Work/", "/home/u/Work", true},
      {"home/u", "/home/u", false},
      {"/", "/", true},
      {"/a/../b", "/a", true},  // ".." is a component like any other
      {"/a/b", "/a/..", false},
      {"/h\xff/x", "/h\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.path, c.prefix), c.expected) << c.path << " " << c.prefix;
}

TEST(Paths, CanonicalPathResolvesLinks) {
  namespace fs = std::filesystem;
  const fs::path base = process::test::fresh_folder("paths");
  fs::create_directories(base / "real" / "inner");
  fs::create_directory_symlink(base / "real", base / "link");
  auto resolved = canonical_path(base / "link" / "inner");
  ASSERT_TRUE(resolved);
  // Canonicalising the expected side too keeps the test valid when the build tree itself is
  // reached through a link.
  EXPECT_EQ(*resolved, fs::canonical(base / "real" / "inner"));
  auto missing = canonical_path(base / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::remove_all(base);
}

}  // namespace
}  // namespace orv
