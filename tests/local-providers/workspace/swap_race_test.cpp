// One thread swaps a.txt for a link to a file outside the folder and back,
// as fast as it can, while another opens a.txt through the checks and reads
// it: the outside file's bytes are never read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "local-providers/workspace/checked_open.hpp"
#include "tests/local-providers/workspace/temp_folder.hpp"

namespace orv::workspace {
namespace {

namespace fs = std::filesystem;

TEST(SwapRace, TheOutsideMarkerIsNeverRead) {
  testing::TempFolder temp;
  const fs::path root = temp.folder("proj");
  temp.write("outside/marker.txt", "OUTSIDE-MARKER");
  temp.write("proj/a.txt", "inside bytes");
  // The two states, made once and renamed into place: each swap is atomic.
  temp.write("proj/spare.txt", "inside bytes");
  fs::create_symlink("../outside/marker.txt", root / "spare_link");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    bool linked = false;
    while (!stop.load(std::memory_order_relaxed)) {
      // a.txt -> spare, the other spare -> a.txt.
      const fs::path next = linked ? root / "spare.txt" : root / "spare_link";
      const fs::path hold = linked ? root / "spare_link" : root / "spare.txt";
      std::error_code ec;
      fs::rename(root / "a.txt", hold, ec);
      fs::rename(next, root / "a.txt", ec);
      linked = !linked;
    }
  });

  int opened = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    auto path = resolve_in_folder(root, "a.txt");
    if (!path) {
      ++refused;
      continue;
    }
    auto file = open_checked_file(root, "a.txt", *path);
    if (!file) {
      ++refused;
      continue;
    }
    ++opened;
    char buffer[64] = {};
    const ssize_t n = ::pread(file->fd.get(), buffer, sizeof buffer - 1, 0);
    ASSERT_GE(n, 0);
    ASSERT_EQ(std::string_view(buffer, static_cast<std::size_t>(n)).find("OUTSIDE"), std::string_view::npos)
        << "read the outside file on round " << i;
  }
  stop = true;
  swapper.join();
  // Both outcomes happened: the race was real.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orv::workspace
