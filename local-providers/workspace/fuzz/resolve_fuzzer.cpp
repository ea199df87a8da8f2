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

struct Fixture {
  fs::path base, root;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

Fixture make_fixture() {
  char templ[] = "/tmp/orv-resolve-fuzz-XXXXXX";
  if (!mkdtemp(templ)) abort();
  Fixture f{templ, fs::path(templ) / "root"};
  fs::create_directories(f.root / "src" / "deep");
  fs::create_directories(f.root / ".git" / "refs");
  fs::create_directories(f.root / "Docs");
  fs::create_directories(f.base / "outside");
  fs::create_directories(f.base / "rootx");
  touch(f.root / "a.txt");
  touch(f.root / "src" / "main.cpp");
  touch(f.root / "src" / "deep" / "x");
  touch(f.root / ".git" / "config");
  touch(f.root / "nul");
  touch(f.root / "PROGRA~1");
  touch(f.root / "dot.");
  touch(f.root / ".env");
  touch(f.base / "outside" / "secret.txt");
  fs::create_symlink("a.txt", f.root / "in");
  fs::create_symlink("../outside", f.root / "out");
  fs::create_symlink("../rootx", f.root / "sibling");
  fs::create_symlink("missing", f.root / "dangling");
  fs::create_symlink("loop2", f.root / "loop1");
  fs::create_symlink("loop1", f.root / "loop2");
  fs::create_symlink(".git", f.root / "repo");
  fs::create_symlink("src/deep", f.root / "deeplink");
  fs::create_symlink("/", f.root / "slash");
  auto canonical = canonical_path(f.root);
  if (!canonical) abort();
  f.root = *canonical;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture = make_fixture();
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
