// The old version in the restart test: takes the single-instance lock in
// FOLDER, stages NEW beside its own file the way the updater does, replaces
// itself with it and restarts into it.
//   update_restart_probe FOLDER NEW
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/single_instance/single_instance.hpp"
#include "platform/updater/install.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  orv::single_instance::Options options;
  options.folder = argv[1];
  auto claimed = orv::single_instance::claim({argv[0], argv[1], argv[2]}, "/", options);
  if (!claimed || !std::holds_alternative<std::unique_ptr<orv::single_instance::Guard>>(*claimed)) return 3;

  auto program = orv::updater::running_program();
  if (!program) return 4;
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string staged = (program->parent_path() / ".probe.update-XXXXXX").string();
  const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 5;
  if (!orv::updater::replace_file(fd, staged, *program)) return 6;
  ::close(fd);
  // The guard stays alive: exec itself must free the lock.
  const orv::EngineError error = orv::updater::restart_into(*program);
  std::fprintf(stderr, "%s\n", error.text().c_str());
  return 7;
}
