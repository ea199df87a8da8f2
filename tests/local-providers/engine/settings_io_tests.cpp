// Reading the application's own files: only regular files, never blocking,
// never more than the bound, and a line on standard error for what is ignored.
#include "local-providers/engine/settings_io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "local-providers/engine/preferences.hpp"
#include "local-providers/engine/settings.hpp"
#include "tests/local-providers/engine/test_folder.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using Why = FileRefusal::Why;

class OwnFile : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = test::fresh_test_folder("own-file"); }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path write(const std::string& name, const std::string& text) {
    auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path folder_;
};

TEST_F(OwnFile, ReadsRegularFilesAndLinksToThemUpToTheBound) {
  const auto file = write("a.json", std::string(100, 'x'));
  EXPECT_EQ(read_own_file(file, 100).value(), std::string(100, 'x'));
  fs::create_symlink(file, folder_ / "link.json");
  EXPECT_EQ(read_own_file(folder_ / "link.json", 100).value().size(), 100u);
  EXPECT_EQ(read_own_file(write("empty.json", ""), 100).value(), "");

  auto over = read_own_file(file, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().why, Why::TooLarge);
  EXPECT_EQ(over.error().reason, "it is larger than 99 bytes");
}

TEST_F(OwnFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo((folder_ / "fifo.json").c_str(), 0600), 0);  // nobody ever writes to it
  fs::create_symlink("/dev/zero", folder_ / "zero.json");
  fs::create_directory(folder_ / "folder.json");
  fs::create_symlink(folder_ / "nowhere", folder_ / "dangling.json");
  struct Case {
    const char* name;
    Why why;
  };
  const Case cases[] = {
      {"fifo.json", Why::NotRegular},
      {"zero.json", Why::NotRegular},
      {"folder.json", Why::NotRegular},
      {"missing.json", Why::Missing},
      {"dangling.json", Why::Missing},
  };
  for (const auto& c : cases) {
    auto read = read_own_file(folder_ / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().why, c.why) << c.name;
  }
  EXPECT_TRUE(fs::is_fifo(folder_ / "fifo.json"));
}

TEST_F(OwnFile, TheDefaultBoundIsOneMebibyte) {
  const auto at = write("at.json", std::string(max_own_file_bytes, ' '));
  EXPECT_TRUE(read_own_file(at));
  const auto over = write("over.json", std::string(max_own_file_bytes + 1, ' '));
  EXPECT_EQ(read_own_file(over).error().why, Why::TooLarge);
}

TEST_F(OwnFile, TheStartUpReadersIgnoreHostileFilesAndSaySo) {
  // A valid settings file padded past the bound, a FIFO and a link to
  // /dev/zero: each is ignored with one line naming it, and left as it is.
  const std::string settings = R"({"binaries": {"codex": "/usr/bin/codex"}})";
  const auto big_settings = write("desktop-providers.json", settings + std::string(max_own_file_bytes, ' '));
  const auto fifo = folder_ / "preferences.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = folder_ / "zero.json";
  fs::create_symlink("/dev/zero", zero);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(big_settings), Settings{});
  EXPECT_EQ(load_preferences(fifo), Preferences{});
  EXPECT_EQ(load_settings(zero), Settings{});
  EXPECT_EQ(load_preferences(folder_ / "missing.json"), Preferences{});
  EXPECT_EQ(load_settings(write("relative.json", R"({"binaries": {"codex": "codex"}})")), Settings{});
  EXPECT_EQ(load_preferences(write("broken.json", "{")).servers.size(), 0u);
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const std::string lines[] = {
      big_settings.string() + " was ignored: it is larger than 1048576 bytes\n",
      fifo.string() + " was ignored: it is not a regular file\n",
      zero.string() + " was ignored: it is not a regular file\n",
      (folder_ / "relative.json").string() +
          " was ignored: binary paths in the desktop settings file must be absolute\n",
      (folder_ / "broken.json").string() + " was ignored: it is not a valid preferences file",
  };
  for (const auto& line : lines) EXPECT_NE(errors.find(line), std::string::npos) << line << "\nin:\n" << errors;
  EXPECT_EQ(errors.find("missing.json"), std::string::npos) << "a missing file is the normal first start";
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(fs::read_symlink(zero), "/dev/zero");
  EXPECT_EQ(fs::file_size(big_settings), settings.size() + max_own_file_bytes);
}

}  // namespace
}  // namespace orv
