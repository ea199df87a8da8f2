// Reading /proc in tests. A process can end between listing /proc and
// reading its files; the read then fails with ESRCH, which a std::filebuf
// reports by throwing, so these read with plain system calls.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace orv::test {

// The bytes of a /proc file; empty when the process went away meanwhile.
inline std::string proc_bytes(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

}  // namespace orv::test
