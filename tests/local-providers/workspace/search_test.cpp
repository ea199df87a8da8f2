#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>

#include "local-providers/workspace/listing.hpp"
#include "local-providers/workspace/search.hpp"
#include "tests/local-providers/workspace/git_fixture.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<std::string> paths(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits) out.push_back(h.path);
  return out;
}

TEST(FolderSearch, QueryRules) {
  TempFolder temp;
  temp.write("x", "");
  const auto folder = testing::open_folder_at(temp.path(), false);
  for (const std::string& q : {std::string("   "), std::string(), std::string(201, 'a'), std::string("a\tb"),
                               std::string("a\xc2\x85" "b")}) {
    for (auto mode : {SearchMode::Files, SearchMode::Text}) {
      auto r = search_folder(folder, q, mode);
      ASSERT_FALSE(r.has_value()) << q;
      EXPECT_EQ(r.error().message, kSearchRefused);
    }
  }
  EXPECT_TRUE(search_folder(folder, "  " + std::string(200, 'a') + " \n", SearchMode::Files).has_value());
  EXPECT_TRUE(search_folder(folder, std::string(200, 'a'), SearchMode::Files).has_value());
}

TEST(FolderSearch, PathScoreRanksNameRunsFirst) {
  EXPECT_GT(*path_score("app js", "app.js"), *path_score("app js", "src/app.js"));
  EXPECT_TRUE(path_score("app js", "a/p/p/x.js").has_value());
  EXPECT_FALSE(path_score("app js", "ap.js").has_value());
  EXPECT_FALSE(path_score("   ", "x").has_value());
  // 4 × (matches and bonuses) − characters: "ab" in "ab" is 1+8 then 1+5, plus 20.
  EXPECT_EQ(*path_score("ab", "ab"), 4 * (9 + 6 + 20) - 2);

  TempFolder temp;
  temp.write("src/app.js", "");
  temp.write("app.js", "");
  temp.write("a/p/p/x.js", "");
  temp.write("readme", "");
  auto r = search_folder(testing::open_folder_at(temp.path(), false), "App JS", SearchMode::Files);
  ASSERT_TRUE(r.has_value());
  // Matches at word starts score high: the scattered a/p/p/x.js ranks first.
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"a/p/p/x.js", "app.js", "src/app.js"}));
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->hits[0].line, std::nullopt);
}

TEST(FolderSearch, TextModeFindsLinesCaseBlind) {
  TempFolder temp;
  temp.write("a.txt", "first\n  hello World  \r\nHELLO again");
  temp.write("u.txt", "ÄPFEL und Hello\n");
  temp.write("long.txt", std::string(150, ' ') + "hello" + std::string(495, 'x') + "\n");
  auto r = search_folder(testing::open_folder_at(temp.path(), false), "Hello", SearchMode::Text);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->hits.size(), 4u);
  EXPECT_EQ(r->hits[0], (SearchHit{"a.txt", 2, "hello World"}));
  EXPECT_EQ(r->hits[1], (SearchHit{"a.txt", 3, "HELLO again"}));
  EXPECT_EQ(r->hits[2], (SearchHit{"long.txt", 1, "hello" + std::string(195, 'x')}));
  EXPECT_EQ(r->hits[3], (SearchHit{"u.txt", 1, "ÄPFEL und Hello"}));
  auto unicode = search_folder(testing::open_folder_at(temp.path(), false), "äpfel", SearchMode::Text);
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(paths(*unicode), (std::vector<std::string>{"u.txt"}));
}

TEST(FolderSearch, NeverEntersSkippedFoldersNorReadsSecrets) {
  TempFolder temp;
  TempFolder outside;
  outside.write("needle.txt", "needle");
  for (std::string_view skipped : {"node_modules", "target", "dist", ".venv", "__pycache__", ".next", ".turbo"}) {
    temp.write(std::string(skipped) + "/needle.txt", "needle");
  }
  temp.write("Target/needle.txt", "needle");  // the skip list is case-sensitive
  temp.write("secrets/needle.txt", "needle");
  temp.write(".env", "needle");
  temp.write("id_rsa", "needle");
  temp.write(".git/needle.txt", "needle");
  temp.write("big.log", std::string(2 << 20, 'a') + "needle");
  temp.write("bin.dat", std::string(8191, 'a') + '\0' + "needle");
  temp.write("late-zero.txt", std::string(8192, 'a') + '\0' + "needle");
  temp.write("key.txt", "needle\n-----BEGIN RSA PRIVATE KEY-----\n");
  fs::create_directory_symlink(outside.path(), temp / "linked");
  fs::create_symlink(outside / "needle.txt", temp / "link.txt");
  ASSERT_EQ(::mkfifo((temp / "pipe.txt").c_str(), 0600), 0);
  temp.folder("x");
  ASSERT_EQ(::mkfifo((temp / "x/.env").c_str(), 0600), 0);
  const auto folder = testing::open_folder_at(temp.path(), false);
  auto text = search_folder(folder, "needle", SearchMode::Text);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(paths(*text), (std::vector<std::string>{"late-zero.txt", "Target/needle.txt"}));
  auto files = search_folder(folder, "needle", SearchMode::Files);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"Target/needle.txt"}));
}

TEST(FolderSearch, BoundsCutTheWalkShort) {
  TempFolder temp;
  for (int i = 0; i < 600; ++i) temp.write("many/f" + std::to_string(i), "");
  const auto folder = testing::open_folder_at(temp.path(), false);
  SearchLimits limits;
  limits.max_entries = 500;
  auto cut = search_folder(folder, "f", SearchMode::Files, limits);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->hits.size(), 100u);
  limits.max_entries = 50000;
  limits.budget = std::chrono::steady_clock::duration::zero();
  auto late = search_folder(folder, "f", SearchMode::Files, limits);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->truncated);
  EXPECT_TRUE(late->hits.empty());

  // Exactly 100 matching lines: 100 hits, truncated; 99 are not truncated.
  std::string lines;
  for (int i = 0; i < 99; ++i) lines += "hit\n";
  temp.write("lines.txt", lines);
  auto ninety_nine = search_folder(folder, "hit", SearchMode::Text);
  ASSERT_TRUE(ninety_nine.has_value());
  EXPECT_EQ(ninety_nine->hits.size(), 99u);
  EXPECT_FALSE(ninety_nine->truncated);
  temp.write("lines.txt", lines + "hit\n");
  auto hundred = search_folder(folder, "hit", SearchMode::Text);
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->hits.size(), 100u);
  EXPECT_TRUE(hundred->truncated);
  EXPECT_EQ(hundred->hits.back().line, 100u);
}

TEST(FolderSearch, DepthFirstInNameOrderFilesBeforeSubFolders) {
  TempFolder temp;
  temp.write("b/x.txt", "q");
  temp.write("a/z/x.txt", "q");
  temp.write("a/y.txt", "q");
  temp.write("c.txt", "q");
  auto r = search_folder(testing::open_folder_at(temp.path(), false), "q", SearchMode::Text);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"c.txt", "a/y.txt", "a/z/x.txt", "b/x.txt"}));
}

// The hits that the plain reading gives: every line of the lossy text, its
// carriage return cut, lower-cased in full and searched for the needle.
std::vector<SearchHit> plain_hits(const std::string& path, std::string_view bytes, std::string_view needle) {
  std::vector<SearchHit> hits;
  const std::string text = lossy_utf8(bytes);
  std::string_view rest = text;
  for (std::uint64_t number = 1;; ++number) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lower_text(line).find(needle) != std::string::npos) {
      std::string trimmed(line);
      // The only white space the fixtures hold.
      trimmed.erase(0, trimmed.find_first_not_of(" \r"));
      trimmed.erase(trimmed.find_last_not_of(" \r") + 1);
      hits.push_back({path, number, trimmed});
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return hits;
}

// Files of mixed ASCII and other lines, against the plain line-by-line
// reading: the Kelvin sign lower-cases to "k", the dotted capital I to "i"
// and a combining dot, invalid bytes become U+FFFD, and a match never runs
// into a carriage return.
TEST(FolderSearch, TextMatchesWhatFullLowerCasingOfEachLineGives) {
  std::mt19937 random(11);
  const std::vector<std::string> pieces = {"k", "K", "\xe2\x84\xaa", "i", "I", "\xc4\xb0", "\xc3\xa9", "\xc3\x89", "x",
                                           " ", "\n", "\r\n", "\r", "\xff", "\xe2\x84", "ki", "KI\xcc\x87"};
  const std::vector<std::string> needles = {"k", "ki", "kik", "\xc3\xa9k", "i\xcc\x87", "x k", "kx", "\xef\xbf\xbd"};
  for (int round = 0; round < 40; ++round) {
    TempFolder temp;
    std::vector<std::string> files;
    for (int f = 0; f < 3; ++f) {
      std::string bytes;
      const std::size_t count = random() % 60;  // under the 200 characters of a hit
      for (std::size_t i = 0; i < count; ++i) bytes += pieces[random() % pieces.size()];
      files.push_back(bytes);
      temp.write("f" + std::to_string(f), bytes);
    }
    const auto folder = testing::open_folder_at(temp.path(), false);
    for (const std::string& needle : needles) {
      std::vector<SearchHit> want;
      for (std::size_t f = 0; f < files.size(); ++f) {
        auto more = plain_hits("f" + std::to_string(f), files[f], needle);
        want.insert(want.end(), more.begin(), more.end());
      }
      if (want.size() > 100) continue;
      auto r = search_folder(folder, needle, SearchMode::Text);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->hits, want) << "needle " << needle << " files " << ::testing::PrintToString(files);
    }
  }
}

}  // namespace
}  // namespace orv::workspace
