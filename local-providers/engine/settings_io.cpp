#include "local-providers/engine/settings_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "local-providers/core/write_all.hpp"

namespace orv {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and tells whether the close succeeded.
  bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, FileRefusal> read_own_file(const std::filesystem::path& path, std::size_t limit) {
  using Why = FileRefusal::Why;
  auto refuse = [](Why why, std::string reason) { return std::unexpected(FileRefusal{why, std::move(reason)}); };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT) return refuse(Why::Missing, {});
    return refuse(Why::Unreadable, std::string("it cannot be opened (") + std::strerror(errno) + ")");
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refuse(Why::Unreadable, "its type cannot be read");
  if (!S_ISREG(info.st_mode)) return refuse(Why::NotRegular, "it is not a regular file");
  const auto too_large = [limit] { return "it is larger than " + std::to_string(limit) + " bytes"; };
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return refuse(Why::TooLarge, too_large());
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    // The file may grow while it is read: never more than one byte past the bound.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    auto n = ::read(file.get(), buffer, want);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(Why::Unreadable, std::string("it cannot be read (") + std::strerror(errno) + ")");
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return refuse(Why::TooLarge, too_large());
  }
}

void report_ignored_file(const std::filesystem::path& path, std::string_view reason) noexcept {
  std::fprintf(stderr, "Orvesta Desktop: %s was ignored: %.*s\n", path.c_str(), static_cast<int>(reason.size()),
               reason.data());
}

bool write_file_durably(const std::filesystem::path& path, std::string_view text) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) return false;
  if (!write_all(file.get(), text)) return false;
  // The data reaches the disk before a rename makes it the file, so a crash
  // leaves either the old file or the whole new one, never an empty one.
  if (::fsync(file.get()) != 0) return false;
  return file.close();
}

void sync_folder(const std::filesystem::path& folder) noexcept {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

}  // namespace orv
