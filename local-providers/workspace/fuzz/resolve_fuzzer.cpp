// resolve_in_folder on a fixture folder with links inside and out, a
// repository folder, reserved names on disk and a link loop. Every success
// must lie under the root, hold no git or reserved component below it, be
// canonical, and exist.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "local-providers/workspace/path_rules.hpp"
#include "local-providers/workspace/paths.hpp"

namespace fs = std::filesystem;
using namespace orv;

namespace {

// Made once, removed when the fuzzer exits.
struct Fixture {
  fs::path base, root;
  Fixture();
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

Fixture::Fixture() {
  char templ[] = "/tmp/orv-resolve-fuzz-XXXXXX";
  if (!mkdtemp(templ)) abort();
  base = templ;
  root = base / "root";
  fs::create_directories(root / "src" / "deep");
  fs::create_directories(root / ".git" / "refs");
  fs::create_directories(root / "Docs");
  fs::create_directories(base / "outside");
  fs::create_directories(base / "rootx");
  touch(root / "a.txt");
  touch(root / "src" / "main.cpp");
  touch(root / "src" / "deep" / "x");
  touch(root / ".git" / "config");
  touch(root / "nul");
  touch(root / "PROGRA~1");
  touch(root / "dot.");
  touch(root / ".env");
  touch(base / "outside" / "secret.txt");
  fs::create_symlink("a.txt", root / "in");
  fs::create_symlink("../outside", root / "out");
  fs::create_symlink("../rootx", root / "sibling");
  fs::create_symlink("missing", root / "dangling");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  fs::create_symlink(".git", root / "repo");
  fs::create_symlink("src/deep", root / "deeplink");
  fs::create_symlink("/", root / "slash");
  auto canonical = canonical_path(root);
  if (!canonical) abort();
  root = *canonical;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto resolved = workspace::resolve_in_folder(fixture.root, text);
  if (!resolved) return 0;
  const fs::path& path = *resolved;
  // Exactly under the root, component for component.
  if (!path_starts_with(path, fixture.root)) abort();
  const auto root_parts = path_components(fixture.root.native());
  const auto parts = path_components(path.native());
  if (parts.size() < root_parts.size()) abort();
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) abort();
  }
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (workspace::is_git_name(parts[i]) || workspace::is_reserved_name(parts[i]) || parts[i] == "..") abort();
  }
  // Canonical and existing.
  auto again = canonical_path(path);
  if (!again || *again != path) abort();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) abort();
  return 0;
}
