// Folder search against ripgrep and find on a source tree made from copies of
// the system's headers and documentation (about 20,000 files and 100 MB).
// Prints each side's median time over pairs run in turn, the median of the
// per-pair ratios with their spread, and the bytes read per second.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchmarks/support/paired.hpp"
#include "local-providers/workspace/search.hpp"

namespace fs = std::filesystem;
using orv::bench::Paired;
using orv::bench::paired;

namespace {

constexpr std::size_t kFiles = 20000;
constexpr std::uintmax_t kBytes = 100u << 20;

}  // namespace

int main() {
  char templ[] = "/tmp/orv-search-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = fs::canonical(templ);
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  for (const char* source : {"/usr/include", "/usr/share/doc"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && files < kFiles && bytes < kBytes; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const fs::path target = root / fs::path(source).filename() / fs::relative(it->path(), source);
      fs::create_directories(target.parent_path(), ec);
      if (!fs::copy_file(it->path(), target, ec)) continue;
      ++files;
      bytes += it->file_size(ec);
    }
  }
  // A query with a few hits only, so that the whole tree is read.
  for (int i = 0; i < 3; ++i) std::ofstream(root / ("planted" + std::to_string(i) + ".txt")) << "x Orvesta_Needle_Q y\n";
  std::printf("tree: %zu files, %.1f MB in %s\n", files, static_cast<double>(bytes) / 1e6, root.c_str());

  orv::workspace::OpenFolder folder;
  folder.root = root;
  orv::workspace::SearchResult last;
  const std::string rg = "rg -j1 --no-ignore --hidden -i -F -c orvesta_needle_q '" + root.string() + "' >/dev/null";
  const Paired text = paired(
      [&] { last = *orv::workspace::search_folder(folder, "orvesta_needle_q", orv::workspace::SearchMode::Text); },
      [&] { (void)std::system(rg.c_str()); });
  std::printf("text search: ours %.3f s (%zu hits%s), rg -j1 %.3f s, ratio %.2f (pairs %.2f..%.2f), %.1f MB/s read\n",
              text.ours, last.hits.size(), last.truncated ? ", CUT SHORT by a bound" : ", whole tree read", text.theirs,
              text.ratio, text.ratio_min, text.ratio_max, static_cast<double>(bytes) / 1e6 / text.ours);

  const std::string find = "find '" + root.string() + "' -iname '*stdio*' >/dev/null";
  const Paired names = paired(
      [&] { last = *orv::workspace::search_folder(folder, "stdio", orv::workspace::SearchMode::Files); },
      [&] { (void)std::system(find.c_str()); });
  std::printf("name search: ours %.3f s (%zu hits%s), find -iname %.3f s, ratio %.2f (pairs %.2f..%.2f)\n", names.ours,
              last.hits.size(), last.truncated ? ", truncated" : "", names.theirs, names.ratio, names.ratio_min,
              names.ratio_max);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
