/*
 * Decides whether a relay request id is new, and keeps the accepted ids on disk when the table has
 * a file. check_request_id does its work inside with_lock: it prunes the table, reads the time out
 * of the id, applies the limits, inserts the id and calls persist_locked before it answers
 * Accepted. The constructor reads back what persist_locked writes, a header line and then one line
 * per entry with the id, a space and the arrival time.
 */
#include "local-providers/relay/session/request_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>

#include "local-providers/core/write_all.hpp"

namespace orv::relay {

namespace {

constexpr std::string_view kFileHeader = "orvesta-seen-request-ids 1";

}  // namespace

SeenRequestIds::SeenRequestIds(RequestIdLimits limits, std::filesystem::path file)
    : limits_(limits), file_(std::move(file)) {
  std::ifstream in(*file_);
  std::string line;
  // Without the exact header nothing is read and the table starts empty; the next accepted id then
  // replaces the file.
  if (!in || !std::getline(in, line) || line != kFileHeader) return;
  while (map_.size() < limits_.max_entries && std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // Both views point into `line` and hold only until the next getline.
    const std::string_view id = std::string_view(line).substr(0, space);
    const std::string_view number = std::string_view(line).substr(space + 1);
    std::uint64_t arrived = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), arrived);
    // The number must be used up to its end, so "123x" and an empty number are both skipped. Age
    // is not tested here: the first check_request_id prunes before it applies the bound.
    if (ec != std::errc() || end != number.data() + number.size() || !request_id_time(id)) continue;
    map_.emplace(std::string(id), arrived);
  }
}

void SeenRequestIds::persist_locked(const Map& map) const {
  if (!file_) return;
  std::string text(kFileHeader);
  text += '\n';
  // 58 bytes an entry: 36 for the id, a space, up to 20 digits of a 64-bit number and the newline.
  text.reserve(text.size() + map.size() * 58);
  for (const auto& [id, arrived] : map) {
    text += id;
    text += ' ';
    text += std::to_string(arrived);
    text += '\n';
  }
  std::error_code ec;
  std::filesystem::create_directories(file_->parent_path(), ec);
  const std::string temporary = file_->string() + ".tmp";
  // O_TRUNC clears what an interrupted write left behind, O_NOFOLLOW refuses a symbolic link under
  // the temporary name, and 0600 keeps the file to its owner.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, text);
  const bool closed = ::close(fd) == 0;
  // The rename is tried only after a full write and a clean close, so a partial text never
  // replaces the old file.
  if (!written || !closed || ::rename(temporary.c_str(), file_->c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<std::filesystem::path> seen_request_ids_file(std::optional<std::string_view> xdg_state_home,
                                                           std::optional<std::string_view> home) {
  std::filesystem::path base;
  if (xdg_state_home && std::filesystem::path(*xdg_state_home).is_absolute()) {
    base = *xdg_state_home;
  } else if (home && std::filesystem::path(*home).is_absolute()) {
    base = std::filesystem::path(*home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / "ai.orvesta.desktop" / "relay-request-ids";
}

std::size_t SeenRequestIds::size() {
  std::lock_guard guard(mutex_);
  return map_.size();
}

void forget_old_request_ids(SeenRequestIds::Map& map, std::uint64_t now, std::uint64_t memory) {
  // The first test keeps the unsigned subtraction from wrapping for entries in the future. An
  // entry exactly `memory` old stays.
  std::erase_if(map, [&](const auto& entry) { return entry.second < now && now - entry.second > memory; });
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::uint64_t> request_id_time(std::string_view id) noexcept {
  static constexpr std::array<std::size_t, 5> groups = {8, 4, 4, 4, 12};
  // 32 digits and 4 dashes; with the length fixed here, id[at] cannot run past the end below.
  if (id.size() != 36) return std::nullopt;
  std::size_t at = 0;
  std::uint64_t millis = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) {
      if (id[at] != '-') return std::nullopt;
      ++at;
    }
    for (std::size_t i = 0; i < groups[g]; ++i, ++at) {
      const int v = hex_value(id[at]);
      if (v < 0) return std::nullopt;
      // The first two groups hold 8 + 4 = 12 digits, which are the 48 bits of the time.
      if (g < 2) millis = (millis << 4) | static_cast<std::uint64_t>(v);
      if (g == 2 && i == 0 && id[at] != '7') return std::nullopt;
    }
  }
  // 48 bits of milliseconds always fit a FILETIME.
  return (millis / 1000) * 10'000'000 + (millis % 1000) * 10'000 + 116'444'736'000'000'000ULL;
}

IdCheck check_request_id(SeenRequestIds& seen, std::string_view id, std::uint64_t now) {
  const RequestIdLimits& limits = seen.limits();
  return seen.with_lock([&](SeenRequestIds::Map& map) {
    forget_old_request_ids(map, now, limits.memory);
    const auto made = request_id_time(id);
    if (!made) return IdCheck::Malformed;
    const std::uint64_t distance = *made > now ? *made - now : now - *made;
    // The memory must be at least twice this window. With the defaults, an id dated 300 s ahead
    // passes now and would pass again until 600 s later, and its entry is still kept at that
    // moment.
    if (distance > limits.clock_window) return IdCheck::OutOfWindow;
    // Nothing is evicted to make room, since a forgotten id could be replayed. In a full table
    // even a known id gets TableFull.
    if (map.size() >= limits.max_entries) return IdCheck::TableFull;
    auto [it, inserted] = map.try_emplace(std::string(id), now);
    if (!inserted) {
      it->second = now;
      return IdCheck::Replayed;
    }
    // Kept before the request is opened further, so that no answer leaves
    // for an id that a restart would forget.
    seen.persist_locked(map);
    return IdCheck::Accepted;
  });
}

}  // namespace orv::relay
